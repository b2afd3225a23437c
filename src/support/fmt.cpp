// fmt's compiled part, once for the whole program. Debian ships fmt as a shared library or as
// headers that compile its implementation into every file that formats (some thirty here);
// building it once keeps the program free of the shared library and the other files light.
#include <fmt/format-inl.h>

// The templates that the headers leave to the compiled part, for the character type used here.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
