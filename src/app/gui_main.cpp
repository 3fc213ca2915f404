// corvane: the desktop window. Runs the event loop until the window is closed or "Quit" is
// chosen, then ends the process at once: monitor threads are not waited for, nothing is saved.
#include "app/gui_platform.h"
#include "app/metrics/metrics_endpoint.h"
#include "core/platform/process_signals.h"
#include "core/settings/paths.h"
#include "ui/corvane_gui.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    corvane::ignore_broken_pipes();
    // For packaging, scripts and people: answered before any window or display is needed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "corvane " << CORVANE_VERSION << std::endl;
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout
            << "usage: corvane [--auto-apply-net]\n"
               "The Corvane window. Without a display, corvane-cli does the same work.\n\n"
               "  --auto-apply-net  with the rights to change addresses and routes, open the settings at "
               "start (the elevated restart uses it)\n"
               "  --help            this text\n"
               "  --version         the program's version\n\n"
               "Environment: CORVANE_METRICS_LISTEN=[HOST:]PORT serves Prometheus metrics (with "
               "CORVANE_METRICS_WEB_CONFIG and CORVANE_METRICS_BUCKETS); corvane(1) names the rest.\n";
        return 0;
    }
    corvane::create_user_folder();
    bool auto_apply_net = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--auto-apply-net") == 0)
            auto_apply_net = true;

    // Neither the application nor the window is ever destroyed: background threads may still post
    // to them until the process ends.
    int rc = 0;
    std::unique_ptr<corvane::MetricsEndpoint> metrics;
    try {
        // Qt would take options of its own from the command line (-platform, -qwindowtitle, ...);
        // the program reads none but --auto-apply-net, so Qt gets the program name alone. Both
        // must outlive the application.
        static int qt_argc = 1;
        static char* qt_argv[] = {argv[0], nullptr};
        corvane::set_gui_platform_defaults();
        auto* app = new QApplication(qt_argc, qt_argv);
        // "Quit" and closing the main window end the process from inside the window
        // (corvane::end_process_now), whatever other windows are open.
        auto* gui = new corvane::CorvaneGui(auto_apply_net);
        // The metrics endpoint, when asked for, serves for as long as the process lives.
        if (const char* listen = std::getenv(corvane::METRICS_LISTEN_ENV); listen && *listen) {
            corvane::MetricsConfig config;
            if (const char* web = std::getenv(corvane::METRICS_WEB_CONFIG_ENV); web && *web)
                config.web_config_file = web;
            if (const char* buckets = std::getenv(corvane::METRICS_BUCKETS_ENV); buckets && *buckets) {
                if (const auto bounds = corvane::metrics_buckets(buckets))
                    config.buckets = *bounds;
                else
                    std::cerr << corvane::METRICS_BUCKETS_ENV
                              << ": not ascending milliseconds separated by commas; the default buckets apply"
                              << std::endl;
            }
            corvane::MetricsStart started = corvane::start_metrics_endpoint(listen, config);
            metrics = std::move(started.endpoint);
            if (metrics) {
                gui->session().set_metrics_sink(metrics->sink());
                gui->session().set_status("Serving metrics at " + metrics->url());
            } else {
                std::cerr << started.error << std::endl;
                gui->session().set_status(started.error);
            }
        }
        gui->show();
        rc = app->exec();
    } catch (const std::exception& e) {
        // An error that escapes the event loop ends the program, and says so: a failure is never
        // an exit status of success.
        std::cerr << "corvane: ended by an error: " << e.what() << std::endl;
        rc = 1;
    } catch (...) {
        std::cerr << "corvane: ended by an error" << std::endl;
        rc = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(rc);
}
