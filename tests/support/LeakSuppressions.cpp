// Leaks the leak checker of sanitizer builds reports in libraries, not in our code.
extern "C" const char* __lsan_default_suppressions() {
    // Fontconfig keeps a cache for the process's life once text is drawn.
    return "leak:libfontconfig.so\n";
}
