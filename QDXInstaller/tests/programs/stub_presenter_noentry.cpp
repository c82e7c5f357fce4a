// A library that a presenter's file name may hold but that exports no presenter entry.
extern "C" __attribute__((visibility("default"))) int NotAPresenter() {
    return 0;
}
