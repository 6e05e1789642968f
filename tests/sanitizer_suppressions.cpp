// Settings the sanitizers read from the test programs themselves, so that every way of running
// them (ctest, the binary by hand, a debugger) gets the same ones.

// Debian's cpp-httplib is a prebuilt library without the thread sanitizer's instrumentation. Its
// inline synchronisation (the fast path of function-local statics, reference counts) is
// invisible, so the sanitizer takes the library's own memcpy/memcmp calls for races. Memory
// accesses from inside it are ignored; its locks are still seen, and our code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so*\n";
}
