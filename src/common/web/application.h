// Applications, their URL dispatch and their link names. An application object serves one request at a time
// (the pool never gives a busy one to a second request); its routes and children are set up in its
// constructor and only read afterwards.
#ifndef COMMON_WEB_APPLICATION_H
#define COMMON_WEB_APPLICATION_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http.h"

namespace web {

class application;
class service;

// Routes of one application: regular expressions tried in the order they were assigned against the WHOLE
// remaining path; the first that matches runs its handler. Routes answer every method.
class url_dispatcher {
public:
    // A handler gets the match groups the route asked for, in the route's order (an unmatched group is empty).
    using handler = std::function<void(const std::vector<std::string>& groups)>;

    url_dispatcher();
    ~url_dispatcher();
    url_dispatcher(const url_dispatcher&) = delete;
    url_dispatcher& operator=(const url_dispatcher&) = delete;

    // Throws std::regex_error when `regex` is not a valid ECMAScript expression.
    void assign(const std::string& regex, std::function<void()> h);
    void assign(const std::string& regex, std::function<void(std::string)> h, int g1);
    void assign(const std::string& regex, std::function<void(std::string, std::string)> h, int g1, int g2);
    void assign_generic(const std::string& regex, handler h, std::vector<int> groups);

    // Member-function forms: dispatcher().assign("/fueling", &order::do_order_exec, this).
    // `obj` may be of a class derived from the one that declares the member.
    template <class C, class O>
    void assign(const std::string& regex, void (C::*m)(), O* obj) {
        C* o = obj;
        assign(regex, std::function<void()>([o, m]() { (o->*m)(); }));
    }
    template <class C, class O>
    void assign(const std::string& regex, void (C::*m)(std::string), O* obj, int g1) {
        C* o = obj;
        assign(regex, std::function<void(std::string)>([o, m](std::string a) { (o->*m)(std::move(a)); }), g1);
    }
    template <class C, class O>
    void assign(const std::string& regex, void (C::*m)(std::string, std::string), O* obj, int g1, int g2) {
        C* o = obj;
        assign(regex,
               std::function<void(std::string, std::string)>(
                   [o, m](std::string a, std::string b) { (o->*m)(std::move(a), std::move(b)); }),
               g1, g2);
    }

    // Hands match group `group` of `regex` to `child.main` (the child is borrowed).
    void mount(const std::string& regex, application& child, int group);

    // Runs the first route that matches all of `path`. Returns false when none does. Exceptions of the
    // handler pass through.
    bool dispatch(const std::string& path);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Names and URL templates of an application's pages, for building links. A template may hold "{1}"... which
// url() fills from its arguments. Children's mappers are reachable as "child/name".
class url_mapper {
public:
    url_mapper() = default;
    url_mapper(const url_mapper&) = delete;
    url_mapper& operator=(const url_mapper&) = delete;

    void assign(const std::string& name, const std::string& url_template) { names_[name] = url_template; }
    // The default (empty-name) template.
    void assign(const std::string& url_template) { names_[""] = url_template; }
    void root(const std::string& r) { root_ = r; }
    const std::string& root() const { return root_; }
    void mount(const std::string& name, const std::string& url_template, url_mapper& child);

    // Root, then the template of `key` ("name" or "child/name"; "" the default) with {N} replaced by
    // params[N-1] (empty when missing). Throws std::out_of_range for an unknown name.
    std::string url(const std::string& key, const std::vector<std::string>& params = {}) const;

private:
    std::string expand(const std::string& key, const std::vector<std::string>& params) const;
    struct child_ref {
        std::string url_template;
        url_mapper* mapper;
    };
    std::string root_;
    std::map<std::string, std::string> names_;
    std::map<std::string, child_ref> children_;
};

// Base of every application. A request reaches the root application's main() with the request path (percent-
// decoded, without the query, "" for "/"); the default main() dispatches it and answers 404 when no route
// matches. A handler reaches the exchange through request(), response() or context(), or takes it over with
// release_context().
class application {
public:
    explicit application(web::service& srv);
    virtual ~application();
    application(const application&) = delete;
    application& operator=(const application&) = delete;

    virtual void main(std::string path);
    // Called before and after each request that reaches this object as the root application.
    virtual void init() {}
    virtual void clear() {}

    url_dispatcher& dispatcher() { return dispatcher_; }
    url_mapper& mapper() { return mapper_; }
    web::service& service() { return service_; }
    const nlohmann::json& settings() const;

    // Makes `child` a child that this object owns (deleted with it): its mapper is mounted under `name` with
    // `url_template`, and a path matching all of `regex` goes to child->main(match group `group`).
    // REQUIRES: child was made with new and is nobody else's child.
    void attach(application* child, const std::string& name, const std::string& url_template,
                const std::string& regex, int group);
    void attach(application* child, const std::string& regex, int group);
    // The same, without ownership: `child` must outlive this object.
    void add(application& child, const std::string& name, const std::string& url_template,
             const std::string& regex, int group);
    void add(application& child, const std::string& regex, int group);

    // The exchange being served. REQUIRES has_context(); throws std::logic_error otherwise (none assigned, or
    // released).
    http::context& context();
    http::request& request() { return context().request(); }
    http::response& response() { return context().response(); }
    bool has_context() const;

    // Takes the exchange over: the caller owns a share of it and completes it (complete_response, or when
    // the last share goes). Afterwards this application has no context. The answer always carries
    // Connection: close. If the handler lets an exception escape before the answer was sent, the layer
    // answers 500 on it. REQUIRES has_context().
    std::shared_ptr<http::context> release_context();

    // The layer's side: sets (or, with nullptr, drops) the exchange of this root application.
    void assign_context(std::shared_ptr<http::context> ctx);

private:
    application* root();
    const application* root() const;

    web::service& service_;
    application* parent_ = nullptr;
    url_dispatcher dispatcher_;
    url_mapper mapper_;
    std::vector<std::unique_ptr<application>> owned_;
    std::shared_ptr<http::context> context_;
};

// The short HTML "not found" answer the layer gives for an unmatched path.
void answer_not_found(http::response& r);

}  // namespace web

#endif  // COMMON_WEB_APPLICATION_H
