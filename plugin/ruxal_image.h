// The ruxal shared library as built, carried inside this library so that
// TIniSeg can write it out and load it wherever the plug-in runs.
#pragma once

#include <span>

std::span<const unsigned char> RuxalBytes();
