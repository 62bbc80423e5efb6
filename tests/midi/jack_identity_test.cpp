// Which JACK server a port is on, as the output lock keys it: no server is
// needed, only the environment libjack reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "midi/jack/jack_server_identity.h"

namespace vantrel {
namespace {

// Restores one environment variable when it goes.
struct EnvVar {
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) old_ = value;
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(JackServerIdentity, NamesTheServerAndWhoseItIs) {
    EnvVar server("JACK_DEFAULT_SERVER");
    EnvVar promiscuous("JACK_PROMISCUOUS_SERVER");
    const std::string uid = "/uid" + std::to_string(geteuid());

    unsetenv("JACK_PROMISCUOUS_SERVER");
    unsetenv("JACK_DEFAULT_SERVER");
    EXPECT_EQ(jackServerIdentity(), "default" + uid);
    setenv("JACK_DEFAULT_SERVER", "demo", 1);
    EXPECT_EQ(jackServerIdentity(), "demo" + uid);
    setenv("JACK_DEFAULT_SERVER", "", 1);
    EXPECT_EQ(jackServerIdentity(), uid) << "libjack takes an empty name as it is";

    setenv("JACK_DEFAULT_SERVER", "demo", 1);
    setenv("JACK_PROMISCUOUS_SERVER", "audio", 1);
    EXPECT_EQ(jackServerIdentity(), "demo/shared") << "one server for every user";
}

}  // namespace
}  // namespace vantrel
