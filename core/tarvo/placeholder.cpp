// Keeps zel_tarvo a real library until its first sources land.
namespace tarvo {
int tarvo_library_anchor() { return 0; }
}  // namespace tarvo
