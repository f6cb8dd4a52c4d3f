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

}  // namespace ztest
