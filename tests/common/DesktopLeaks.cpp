// Linked into the test programs that open windows on a test display.
//
// GTK, GLib, fontconfig and the X libraries keep caches and type data for the life of the
// process; the leak checker would fail the run for them. It passes over what they allocate.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libX11.so\n"
           "leak:libatk\nleak:libepoxy.so\nleak:libgdk_pixbuf\nleak:libdbus-1.so\n";
}
