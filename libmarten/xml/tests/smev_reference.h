#pragma once

#include <string>

namespace smev_reference {
// TransformSMEV through libxml2's document writer and serialiser.
std::u16string ReferenceSmevTransform(const std::u16string& text);
}  // namespace smev_reference
