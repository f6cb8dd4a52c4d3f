// The "/callback" sub-application of the PROIL plugin: the shared callback sub-application (authorisation,
// cancellation, price and configuration pushes, volume 503, bare path 412) over the PROIL plugin object,
// with the reference refusal texts and the plugin's own transport as its POST helper. One request at a time
// per object.
#pragma once

#include "flox-azs-server/plugins/shared/callbackApp.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

class callback : public shell::callbackApp {
public:
    explicit callback(zarnikProilPay& plugin);
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
