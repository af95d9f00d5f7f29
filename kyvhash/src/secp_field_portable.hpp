// The secp256k1 field's product and squaring in portable code: the full product, then
// `reduce`. Included by secp_field.hpp only, where it picks this file or secp_field_x86_64.hpp;
// every path gives the same value.
#pragma once

namespace kyv::detail::secp {

template <Path P>
[[nodiscard]] inline Fe mul_form(const Fe& a, const Fe& b) {
  return reduce(product(a, b));
}
template <Path P>
[[nodiscard]] inline Fe sqr_form(const Fe& a) {
  return reduce(square_product(a));
}

}  // namespace kyv::detail::secp
