#include "app/links.h"

#include <gtest/gtest.h>

TEST(ExternalLink, WhichLinksTheSystemOpens) {
    struct Case {
        const char* input;
        const char* opened;  // null: refused
    };
    const Case cases[] = {
        {"mailto:a@example.org?subject=x y", "mailto:a@example.org?subject=x%20y"},
        {"tel:+47 123", "tel:+47 123"},
        {"HTTPS://EXAMPLE.ORG/a", "https://example.org/a"},
        {"http://u:p@example.org:81/p?q#f", "http://u:p@example.org:81/p?q#f"},
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"http://example.localhost.com/", "http://example.localhost.com/"},
        {"http://LOCALHOST/", nullptr},
        {"http://app.localhost/", nullptr},
        {"https://a.b.localhost:8080/", nullptr},
        {"tolvo://app/index.html", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,x", nullptr},
        {"claude://open", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << c.input;
        auto link = links::external_link(*parsed);
        if (c.opened) {
            EXPECT_EQ(link.value_or("<refused>"), c.opened) << c.input;
        } else {
            EXPECT_FALSE(link) << c.input;
        }
    }
}

TEST(OpenLink, NeverHandsOnTextThatIsNotAnOpenableUrl) {
    for (const char* text : {"-a", "--help", "not a url", "", "file:///etc/passwd", "javascript:1",
                             "tolvo://app/x"}) {
        auto opened = agent::clients::open_link(text);
        ASSERT_FALSE(opened) << text;
        EXPECT_TRUE(opened.error() == "not a URL" || opened.error() == "not a link the system opens") << text;
    }
}
