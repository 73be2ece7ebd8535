#include "montamsg/montamsg.h"

namespace taq {

// No template is known yet: every build ends as an undefined transaction.
int montamsg(Module& m, std::uint8_t)
{
    m.out.clear();
    return 2;
}

int montamsg(Module& m, std::string_view)
{
    m.out.clear();
    return 2;
}

}  // namespace taq
