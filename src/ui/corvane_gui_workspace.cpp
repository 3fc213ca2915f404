// The window's workspace: the targets saved as they change and restored at start, each restored
// target discovered again and started when it was running.
#include "ui/corvane_gui.h"

#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/watch_workspace.h"
#include "core/settings/workspace.h"
#include "ui/ui_post.h"

#include <QListWidget>

#include <algorithm>
#include <iostream>

namespace corvane {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

void CorvaneGui::_save_workspace() {
    if (workspace_path_.empty() || !workspace_writable_)
        return;
    const MonitorSession& ss = *session_;
    std::vector<WorkspaceTarget> list;
    for (const auto& [key, tw] : ss.targets())
        list.push_back(workspace_entry(key, *tw, ss.hystN, ss.hystK, ss.cooldown,
                                       tw->running || restart_pending_.count(key) > 0));
    if (const auto failed = save_workspace(workspace_path_, list)) {
        if (!std::exchange(workspace_failed_, true))
            set_status_text("Targets not saved: " + *failed);
    } else {
        workspace_failed_ = false;
    }
}

void CorvaneGui::_restore_workspace() {
    if (workspace_path_.empty() || !switch_on(session_->settings_copy().restore_targets, true))
        return;
    const WorkspaceRead read = read_workspace(workspace_path_);
    workspace_writable_ = read.writable;
    if (read.problem)
        set_status_text(*read.problem);
    MonitorSession& ss = *session_;
    for (const WorkspaceTarget& t : read.targets) {
        if (!is_valid_target(strip(t.host)))
            continue;
        const std::string key = ss.add_target(t.host, t.key);
        const auto tw = ss.find(key);
        if (!tw)
            continue;
        apply_workspace_entry(t, *tw);
        // The window-wide alert parameters: those the last running target was started with.
        if (t.running) {
            ss.hystN = std::max<long long>(1, t.hyst_n);
            ss.hystK = std::max<long long>(ss.hystN, t.hyst_k);
            ss.cooldown = std::max<long long>(1, t.cooldown);
            restart_pending_.insert(key);
        }
        lb_hosts->addItem(q(key));
        session_->discover_async(key, [self = self_](TargetDiscovery d) {
            if (d.error)
                std::cerr << "Exception in restoring " << d.key << ": " << *d.error << std::endl;
            post_to_ui(self, [self, d = std::move(d)] {
                self->_guarded("restore", [&] { self->_restored_path(d.key, d.watch, d.hops); });
            });
        });
    }
    if (!read.targets.empty() && !read.problem)
        set_status_text("Restored " + std::to_string(ss.targets().size()) + " targets; discovering their paths " +
                        QString::fromUtf8("…").toStdString());
}

void CorvaneGui::_restored_path(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                                const std::vector<HopInfo>& hops) {
    const bool restart = restart_pending_.count(key) > 0;
    // Removed meanwhile: nothing to do.
    if (session_->find(key) != watch) {
        restart_pending_.erase(key);
        return;
    }
    if (hops.empty()) {
        // With re-trace on, the trace is tried again on the back-off, and the target started once
        // it is found; without, it waits for the user.
        if (const double now = monotonic_seconds(); restart && _retrace_interval(now) > 0)
            follower_->discovered(key, false, now);
        else
            restart_pending_.erase(key);
        set_status_text("Trace failed for " + key);
        return;
    }
    restart_pending_.erase(key);
    if (!watch->alert_hop_num || std::none_of(hops.begin(), hops.end(), [&](const HopInfo& h) {
            return h.hop == *watch->alert_hop_num;
        }))
        watch->alert_hop_num = hops.front().hop;
    session_->prefetch_whois(watch);
    if (restart && !watch->running) {
        // The alert limits and the confirmation of the settings at this moment.
        const StartResult started = session_->start_target(key, StartParams{});
        if (started.running)
            follower_->discovered(key, true, monotonic_seconds());
        set_status_text((started.fallback.empty() ? "" : started.fallback + " ") + "Monitoring " + key +
                        " again (restored)");
    } else {
        set_status_text("Discovered " + std::to_string(hops.size()) + " hops for " + key + ".");
    }
    if (get_selected_target().first == key)
        _on_select_host();
    _refresh_tree();
}

} // namespace corvane
