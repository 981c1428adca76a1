// A capture thread whose helper is a shell script of the test's: a helper that misbehaves, or
// one that writes a stream the test chose, without capture rights.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "sniffer_thread.h"

namespace kelvaro::test {

class TScriptedSniffer : public TSnifferThread {
public:
    TScriptedSniffer(std::shared_ptr<TSnifferHost> host, std::string script)
        : TSnifferThread(std::move(host)), FScript(std::move(script)) {}

protected:
    std::string FindHelper() const override { return FScript; }

private:
    std::string FScript;
};

}  // namespace kelvaro::test
