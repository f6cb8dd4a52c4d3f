/*
 * Keeps a copy of each log line that reaches its sink, from construction until the sink is
 * removed. Writers append under the lock, and the query methods work on the copy that lines()
 * returns, so they search without holding it.
 */
#include "support/log_capture.h"

#include "common/web/log.h"

namespace ztest {

log_capture::log_capture() {
    web::log::set_level(web::log::level::debug);
    id_ = web::log::add_sink([this](web::log::level, const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    });
}

log_capture::~log_capture() { web::log::remove_sink(id_); }

std::vector<std::string> log_capture::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

bool log_capture::contains(const std::string& text) const {
    for (const auto& l : lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string log_capture::all() const {
    std::string s;
    for (const auto& l : lines()) {
        s += l;
        s += '\n';
    }
    return s;
}

std::vector<std::string> log_capture::texts_since(size_t from, const std::string& head) const {
    std::vector<std::string> out;
    const std::vector<std::string> all = lines();
    for (size_t i = from; i < all.size(); ++i) {
        const size_t at = all[i].find(head);
        if (at == std::string::npos) continue;
        std::string text = all[i].substr(at + head.size());
        // Cuts at the last " (", so earlier brackets stay: with head "error: ", the line "x error:
        // bad (a) value (f.cpp:3)" gives "bad (a) value".
        const size_t place = text.rfind(" (");
        out.push_back(place == std::string::npos ? text : text.substr(0, place));
    }
    return out;
}

}  // namespace ztest
