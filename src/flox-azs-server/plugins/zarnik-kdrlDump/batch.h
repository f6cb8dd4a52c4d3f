// The "/batch" sub-application of the data-dump plugin: POST "/dumpData" runs the caller's Base64-encoded
// query on the process database behind the application name and three keys and answers with the rows as
// JSON; the bare path answers 412. An object serves one request at a time; several run at once on the
// server's worker threads and share only the server's database interface.
#pragma once

#include "common/web/application.h"

namespace floxen {
namespace plug {
namespace kdrl {

class zarnikKdrlDump;

class batch : public web::application {
public:
    // Builds the sub-application on the plugin's service; `plugin` outlives it (it owns it).
    explicit batch(zarnikKdrlDump& plugin);
    ~batch() override;

    // The bare path: 412, no body.
    void default_response();
    // POST /dumpData: takes the context over and completes it on every road. The answer is always JSON:
    // the query's object or array with 200, else {"err": status, "msg": text} with that status.
    void dump_data();

private:
    zarnikKdrlDump& plugin_;
};

}  // namespace kdrl
}  // namespace plug
}  // namespace floxen
