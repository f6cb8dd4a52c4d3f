#include "common/web/application.h"

#include <regex>
#include <stdexcept>

#include "common/web/service.h"

namespace web {

struct url_dispatcher::impl {
    struct route {
        std::regex re;
        handler h;
        std::vector<int> groups;
    };
    std::vector<route> routes;
};

url_dispatcher::url_dispatcher() : impl_(new impl) {}
url_dispatcher::~url_dispatcher() = default;

void url_dispatcher::assign_generic(const std::string& regex, handler h, std::vector<int> groups) {
    impl_->routes.push_back({std::regex(regex, std::regex::ECMAScript), std::move(h), std::move(groups)});
}

void url_dispatcher::assign(const std::string& regex, std::function<void()> h) {
    assign_generic(regex, [h](const std::vector<std::string>&) { h(); }, {});
}

void url_dispatcher::assign(const std::string& regex, std::function<void(std::string)> h, int g1) {
    assign_generic(regex, [h](const std::vector<std::string>& g) { h(g[0]); }, {g1});
}

void url_dispatcher::assign(const std::string& regex, std::function<void(std::string, std::string)> h, int g1,
                            int g2) {
    assign_generic(regex, [h](const std::vector<std::string>& g) { h(g[0], g[1]); }, {g1, g2});
}

void url_dispatcher::mount(const std::string& regex, application& child, int group) {
    application* c = &child;
    assign_generic(regex, [c](const std::vector<std::string>& g) { c->main(g[0]); }, {group});
}

bool url_dispatcher::dispatch(const std::string& path) {
    for (auto& r : impl_->routes) {
        std::smatch m;
        if (!std::regex_match(path, m, r.re)) continue;
        std::vector<std::string> groups;
        groups.reserve(r.groups.size());
        for (int g : r.groups)
            groups.push_back(g >= 0 && static_cast<std::size_t>(g) < m.size() && m[g].matched ? m[g].str()
                                                                                                : std::string());
        r.h(groups);
        return true;
    }
    return false;
}

void url_mapper::mount(const std::string& name, const std::string& url_template, url_mapper& child) {
    children_[name] = child_ref{url_template, &child};
}

std::string url_mapper::expand(const std::string& key, const std::vector<std::string>& params) const {
    auto fill = [&params](const std::string& tpl) {
        std::string out;
        for (std::size_t i = 0; i < tpl.size(); ++i) {
            if (tpl[i] == '{') {
                auto close = tpl.find('}', i);
                if (close != std::string::npos) {
                    std::string num = tpl.substr(i + 1, close - i - 1);
                    if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos) {
                        std::size_t n = std::stoul(num);
                        if (n >= 1 && n <= params.size()) out += params[n - 1];
                        i = close;
                        continue;
                    }
                }
            }
            out.push_back(tpl[i]);
        }
        return out;
    };
    auto slash = key.find('/');
    if (slash != std::string::npos) {
        auto c = children_.find(key.substr(0, slash));
        if (c == children_.end()) throw std::out_of_range("no URL mapping \"" + key + "\"");
        // The child's link goes where the mount template holds {1}.
        std::string rest = c->second.mapper->expand(key.substr(slash + 1), params);
        std::string tpl = c->second.url_template;
        auto hole = tpl.find("{1}");
        return hole == std::string::npos ? tpl + rest : tpl.substr(0, hole) + rest + tpl.substr(hole + 3);
    }
    auto n = names_.find(key);
    if (n != names_.end()) return fill(n->second);
    auto c = children_.find(key);
    if (c != children_.end()) return fill(c->second.url_template);
    throw std::out_of_range("no URL mapping \"" + key + "\"");
}

std::string url_mapper::url(const std::string& key, const std::vector<std::string>& params) const {
    return root_ + expand(key, params);
}

void answer_not_found(http::response& r) {
    r.reset(404);
    r.content_type("text/html; charset=utf-8");
    r.out() << "<html>\n<body>\n<h1>404 Not Found</h1>\n</body>\n</html>\n";
}

application::application(web::service& srv) : service_(srv) {}

application::~application() = default;

const nlohmann::json& application::settings() const { return service_.settings(); }

void application::main(std::string path) {
    if (!dispatcher_.dispatch(path)) answer_not_found(response());
}

void application::attach(application* child, const std::string& name, const std::string& url_template,
                         const std::string& regex, int group) {
    if (!child) throw std::invalid_argument("attach: null child application");
    owned_.emplace_back(child);
    add(*child, name, url_template, regex, group);
}

void application::attach(application* child, const std::string& regex, int group) {
    if (!child) throw std::invalid_argument("attach: null child application");
    owned_.emplace_back(child);
    add(*child, regex, group);
}

void application::add(application& child, const std::string& name, const std::string& url_template,
                      const std::string& regex, int group) {
    mapper_.mount(name, url_template, child.mapper());
    add(child, regex, group);
}

void application::add(application& child, const std::string& regex, int group) {
    child.parent_ = this;
    dispatcher_.mount(regex, child, group);
}

application* application::root() {
    application* a = this;
    while (a->parent_) a = a->parent_;
    return a;
}

const application* application::root() const {
    const application* a = this;
    while (a->parent_) a = a->parent_;
    return a;
}

bool application::has_context() const { return root()->context_ != nullptr; }

http::context& application::context() {
    application* r = root();
    if (!r->context_) throw std::logic_error("application has no HTTP context (none assigned, or released)");
    return *r->context_;
}

std::shared_ptr<http::context> application::release_context() {
    application* r = root();
    if (!r->context_) throw std::logic_error("release_context: the application has no HTTP context");
    std::shared_ptr<http::context> c = std::move(r->context_);
    r->context_.reset();
    c->mark_released();
    return c;
}

void application::assign_context(std::shared_ptr<http::context> ctx) { root()->context_ = std::move(ctx); }

}  // namespace web
