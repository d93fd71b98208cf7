// fontconfig 2.14 leaks a few blocks once per process while it parses its
// configuration files (the glyph contact sheet draws the symbol names);
// LeakSanitizer would fail the suite at exit for them.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
