/*
 * Passes the command line unchanged to run_app, whose result becomes the process's exit status.
 */
#include <vantorel/tui/app.hpp>

int main(int argc, char** argv) { return vantorel::tui::run_app(argc, argv); }
