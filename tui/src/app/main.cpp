/*
 * Hands the command line to run_app and exits with its result.
 */
#include <vantorel/tui/app/app.hpp>

int main(int argc, char** argv) { return vantorel::tui::run_app(argc, argv); }
