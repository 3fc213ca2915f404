#include "monitor_png.h"

#include "core/session/monitor_session.h"
#include "ui/timeline_render.h"

#include <QGuiApplication>
#include <QPainter>

#include <cstdio>
#include <memory>

namespace corvane::cli {

std::optional<std::string> hand_png_to_renderer(const std::string&, const std::vector<std::string>&) {
    return std::nullopt;
}

namespace {

// Qt's own notes (a missing XDG_RUNTIME_DIR, fonts, the platform plugin) are not the program's
// output: a script or the journal reading standard error gets only our lines. A fatal error still
// says why before Qt ends the process.
void quiet_qt_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Text needs a GUI application; the offscreen platform needs no display. On Windows it finds no
// fonts (it looks for font files beside Qt), so the Windows platform draws there: it opens no
// window either and takes the system's fonts.
std::unique_ptr<QGuiApplication> gui_application() {
    static int argc = 3;
#ifdef _WIN32
    static char arg0[] = "corvane-cli", arg1[] = "-platform", arg2[] = "windows";
#else
    static char arg0[] = "corvane-cli", arg1[] = "-platform", arg2[] = "offscreen";
#endif
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    if (QGuiApplication::instance())
        return nullptr;
    qInstallMessageHandler(quiet_qt_messages);
    return std::make_unique<QGuiApplication>(argc, argv);
}

} // namespace

std::optional<std::string> write_monitor_png(const MonitorSession& session, const std::string& path,
                                             std::int64_t from, std::int64_t to, bool all_hops) {
    const auto app = gui_application();

    const TimelineView view{from, to, std::nullopt};
    std::vector<TimelineStrip> strips;
    if (all_hops) {
        // Each target's path in rows, one picture below the other.
        std::vector<QImage> parts;
        int height = 0;
        for (const auto& [key, tw] : session.targets()) {
            parts.push_back(timeline_hops_image(
                QString::fromStdString(key),
                timeline_path_strips(session.sample_history(), key, *tw->hops(), view), view, 1200));
            height += parts.back().height();
        }
        QImage image(1200, std::max(1, height), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        int y = 0;
        for (const QImage& part : parts) {
            p.drawImage(0, y, part);
            y += part.height();
        }
        p.end();
        if (!image.save(QString::fromStdString(path), "PNG"))
            return "could not write " + path;
        return std::nullopt;
    }
    for (const auto& [key, tw] : session.targets()) {
        if (!tw->alert_hop_num)
            continue;
        for (const HopInfo& hop : *tw->hops()) {
            if (hop.hop != *tw->alert_hop_num)
                continue;
            strips.push_back(timeline_strip(session.sample_history(), key, hop.hop, hop_series(hop.ip),
                                            timeline_hop_title(key, hop), view));
            break;
        }
    }
    const QImage image = timeline_image("Alert hops", strips, view, 1200);
    if (!image.save(QString::fromStdString(path), "PNG"))
        return "could not write " + path;
    return std::nullopt;
}

} // namespace corvane::cli
