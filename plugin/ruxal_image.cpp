#include "ruxal_image.h"

// The image is assembled straight from the built library file, whose path
// the build gives as RUXAL_IMAGE_PATH.
asm(".pushsection .rodata.ruxal_image,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl ruxal_image_begin\n"
    ".hidden ruxal_image_begin\n"
    "ruxal_image_begin:\n"
    ".incbin \"" RUXAL_IMAGE_PATH "\"\n"
    ".globl ruxal_image_end\n"
    ".hidden ruxal_image_end\n"
    "ruxal_image_end:\n"
    ".popsection\n");

extern "C" const unsigned char ruxal_image_begin[];
extern "C" const unsigned char ruxal_image_end[];

std::span<const unsigned char> RuxalBytes()
{
    return {ruxal_image_begin, static_cast<std::size_t>(ruxal_image_end - ruxal_image_begin)};
}
