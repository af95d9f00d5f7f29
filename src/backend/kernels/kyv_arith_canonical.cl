/* ============================================================================================
 * What the forms that keep every product canonical (all but the plain-sum rows) take for the
 * lazy side of the interface: the plain product, and the field's canonical products.
 * ========================================================================================== */

#define KYV_FIELD_LAZY 0

DEVICE_FN void mul_w_halves(const u32* a, const u32* b, u32* t, int n) {
  mul_w(a, b, t, n);
}
DEVICE_FN u256 fmul_lazy(u256 a, u256 b) {
  return fmul(a, b);
}
DEVICE_FN u256 fsq_lazy(u256 a) {
  return fsq(a);
}
