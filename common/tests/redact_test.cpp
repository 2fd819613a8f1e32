#include <larkspire/common/redact.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::common {

struct MaskCase {
    const char* url;
    const char* masked;   // mask_url_password
    const char* no_query; // mask_url_without_query
};

TEST(MaskUrlPassword, HidesOnlyThePassword) {
    const MaskCase cases[] = {
        {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://guest:****@127.0.0.1:5672/%2f",
         "amqp://guest:****@127.0.0.1:5672/%2f"},
        {"amqps://u:p@ss@host/vh", "amqps://u:****@host/vh", "amqps://u:****@host/vh"},
        {"amqp://user@host", "amqp://user@host", "amqp://user@host"},
        {"amqp://host:5672", "amqp://host:5672", "amqp://host:5672"},
        {"amqp://host/path@x:y", "amqp://host/path@x:y", "amqp://host/path@x:y"},
        {"u:secret@host", "u:****@host", "u:****@host"},
        {"", "", ""},
        // Raw "/", "?" and "#" in the password: the user information ends at the '@' before
        // the host, not at the first of them.
        {"amqp://u:pa/ss@host:5672/vh", "amqp://u:****@host:5672/vh", "amqp://u:****@host:5672/vh"},
        {"amqp://u:pa?ss@host/vh", "amqp://u:****@host/vh", "amqp://u:****@host/vh"},
        {"amqp://u:pa#ss@host/vh", "amqp://u:****@host/vh", "amqp://u:****@host/vh"},
        {"amqp://u:1234/5@host/", "amqp://u:****@host/", "amqp://u:****@host/"},
        {"amqp://u:a/b@c@host/vh", "amqp://u:****@host/vh", "amqp://u:****@host/vh"},
        {"ws://u:p?w@host/p?api_key=K", "ws://u:****@host/p?api_key=K", "ws://u:****@host/p"},
        {"ws://u:p?w@host/p?x=1&api_key=K", "ws://u:****@host/p?x=1&api_key=K",
         "ws://u:****@host/p"},
        // WebSocket URLs: user information anywhere is masked; the query is cut after it.
        {"wss://user:pw@h:8443/api/ws?api_key=K", "wss://user:****@h:8443/api/ws?api_key=K",
         "wss://user:****@h:8443/api/ws"},
        // An '@' in the query of a plain host[:port] URL is the query's.
        {"ws://h:8080/p?mail=a@b&api_key=K", "ws://h:8080/p?mail=a@b&api_key=K", "ws://h:8080/p"},
        {"ws://[::1]:8080/p?mail=a@b&api_key=K", "ws://[::1]:8080/p?mail=a@b&api_key=K",
         "ws://[::1]:8080/p"},
        {"ws://h/p?x=1", "ws://h/p?x=1", "ws://h/p"},
        // A password of digits and then "?" or "#" looks like a port and a query; the '@' after
        // it still ends the user information (an AMQP URI has no query at all).
        {"amqp://desk:1234?abc@host/", "amqp://desk:****@host/", "amqp://desk:****@host/"},
        {"amqps://desk:1234#abc@host:5671/vh", "amqps://desk:****@host:5671/vh",
         "amqps://desk:****@host:5671/vh"},
        {"amqp://desk:1234/x?abc@host/", "amqp://desk:****@host/", "amqp://desk:****@host/"},
        {"ws://u:1234?abc@host/p", "ws://u:****@host/p", "ws://u:****@host/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mask_url_password(c.url), c.masked);
        EXPECT_EQ(mask_url_without_query(c.url), c.no_query);
    }
}

// A broker setting may list a cluster's nodes: every password is masked, whatever the items
// hold, and a comma inside a password never shows what follows it.
TEST(MaskUrlPassword, MasksEveryItemOfAList) {
    const std::pair<const char*, const char*> cases[] = {
        {"amqp://guest:guest@127.0.0.1:5750/,amqp://guest:guest@127.0.0.1:5751/,amqp://u:p@h:5752/",
         "amqp://guest:****@127.0.0.1:5750/,amqp://guest:****@127.0.0.1:5751/,amqp://"
         "u:****@h:5752/"},
        {"amqp://u:pa,ss@a/,amqps://v:x,y,z@b/", "amqp://u:****@a/,amqps://v:****@b/"},
        {"amqp://u:p@a/,,amqp://u:q@b/", "amqp://u:****@a/,,amqp://u:****@b/"},
        {"amqp://u:p@a/,", "amqp://u:****@a/,"},
        {",amqp://u:p@a/", ",amqp://u:****@a/"},
        {"amqp://u:p@a/,http://v:q@b/", "amqp://u:****@a/,http://v:****@b/"},
        {"amqp://u:p@a/,v:q@b/", "amqp://u:****@a/,v:****@b/"}, // an item without its scheme
        {"amqp://desk:1234?abc@h1/,amqp://desk:99#x@h2/",
         "amqp://desk:****@h1/,amqp://desk:****@h2/"},
    };
    for (const auto& [text, masked] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mask_url_password(text), masked);
    }
}

TEST(MaskUrlQuery, HidesEveryCopyOfTheQueryAndNothingElse) {
    const std::string url = "wss://alerts.example:8443/ws?api_key=s3cret";
    EXPECT_EQ(mask_url_query("GET /ws?api_key=s3cret failed; again api_key=s3cret", url),
              "GET /ws?*** failed; again ***");
    EXPECT_EQ(mask_url_query("Connection refused", url), "Connection refused");
    EXPECT_EQ(mask_url_query("ws://h/?", "ws://h/?"), "ws://h/?");
    EXPECT_EQ(mask_url_query("text", "ws://h/path"), "text");
}

TEST(UrlListItems, SplitsOnlyWhereANewItemStarts) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(url_list_items("amqp://a/"), (V{"amqp://a/"}));
    EXPECT_EQ(url_list_items("amqp://a/,amqps://b/"), (V{"amqp://a/", "amqps://b/"}));
    EXPECT_EQ(url_list_items("amqp://u:p,q@a/,amqp://b/"), (V{"amqp://u:p,q@a/", "amqp://b/"}));
    EXPECT_EQ(url_list_items("amqp://a/,,amqp://b/"), (V{"amqp://a/", "", "amqp://b/"}));
    EXPECT_EQ(url_list_items("amqp://a/,"), (V{"amqp://a/", ""}));
    EXPECT_EQ(url_list_items(""), (V{""}));
}

} // namespace larkspire::common
