#include <larkspire/common/redact.hpp>

#include <gtest/gtest.h>

namespace larkspire::common {

TEST(MaskUrlPassword, HidesOnlyThePassword) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://guest:****@127.0.0.1:5672/%2f"},
        {"amqps://u:p@ss@host/vh", "amqps://u:****@host/vh"},
        {"amqp://user@host", "amqp://user@host"},
        {"amqp://host:5672", "amqp://host:5672"},
        {"amqp://host/path@x:y", "amqp://host/path@x:y"},
        {"u:secret@host", "u:****@host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mask_url_password(c.url), c.shown);
    }
}

} // namespace larkspire::common
