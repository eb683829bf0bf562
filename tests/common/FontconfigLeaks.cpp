// Linked into the test programs that draw text.
//
// fontconfig loses a few bytes of its own while it parses its configuration files, once per
// process. The leak is the library's, not ours, but the leak checker would fail the run for it;
// it is told to pass over allocations made inside fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
