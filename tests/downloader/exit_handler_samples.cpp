// Object files that no_exit_destructors.cmake must refuse (the tests
// downloader_no_exit_destructors_refuses_*): each registers something to run
// at exit in the way its macro names.
#include <cstdlib>
#include <string>

#if defined(SAMPLE_STATIC_DESTRUCTOR)
// A std::string at namespace scope: its destructor is registered with __cxa_atexit.
std::string g_sample_text(40, 'x');
const char* sample_text() { return g_sample_text.c_str(); }
#elif defined(SAMPLE_FOREIGN_ATEXIT)
// An exit handler outside the exit gate.
namespace {
void sample_handler() {}
}  // namespace
int sample_register() { return std::atexit(sample_handler); }
#endif
