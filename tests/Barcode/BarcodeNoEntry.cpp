// A library under the barcode library's name that lacks its entry point.
extern "C" __attribute__((visibility("default"))) int NotSearch()
{
    return 0;
}
