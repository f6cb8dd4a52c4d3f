#include "flox-azs-server/master.h"

#include "flox-azs-server/floxen_server.h"

namespace floxen {

master::master(floxen_server& srv) : web::application(srv.service()), server(srv) {}

void master::default_response() { response().status(412); }

}  // namespace floxen
