#include <vantorel/tui/app.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int status = vantorel::tui::run_app(argc, argv);
    std::fflush(nullptr);
    // No destructors or exit handlers: the runtime is still referenced by broker threads.
    std::_Exit(status);
}
