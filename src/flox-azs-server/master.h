// The common base of the server's own pages (/ping, /status, /station): a web application on the server
// object's service that keeps a reference to the server object. A page serves one request at a time, on the
// worker thread of its server object.
#pragma once

#include "common/web/application.h"

namespace floxen {

class floxen_server;

class master : public web::application {
public:
    explicit master(floxen_server& srv);
    virtual ~master() {}

    master(const master&) = delete;
    master& operator=(const master&) = delete;

protected:
    // Answers the page's own path with 412 and no body.
    void default_response();

    floxen_server& server;
};

}  // namespace floxen
