/*
 * Checks which links may be opened, which texts the opener refuses and how the queue behaves when
 * it is full. Only the queue test involves a second thread, and it uses promises to hold that
 * thread at a known point.
 */
#include "app/links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        // Every input has to parse, so a refusal below can only come from external_link.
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
    for (const char* text : {"-a", "--help", "not a url", "", "file:///etc/passwd", "javascript:1", "tolvo://app/x"}) {
        auto opened = agent::clients::open_link(text);
        ASSERT_FALSE(opened) << text;
        // Either error will do, because some of the texts fail as URLs and others by their scheme.
        EXPECT_TRUE(opened.error() == "not a URL" || opened.error() == "not a link the system opens") << text;
    }
}

TEST(OpenQueue, OneLinkAtATimeAndTheOverflowDropped) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> first_taken;
    std::mutex lock;
    std::vector<std::string> opened;
    links::OpenQueue queue("test opener", 3, [&](const std::string& url) {
        bool first;
        {
            std::lock_guard guard(lock);
            first = opened.empty();
            opened.push_back(url);
        }
        if (first) {
            first_taken.set_value();
            // Waiting outside the lock lets the test thread go on while the opener is held here.
            released.wait();  // the opener is busy with the first link while more arrive
        }
    });
    ASSERT_TRUE(queue.push("1"));
    // Without this wait, "1" might still be in the queue and take one of the three places, and "4"
    // would be dropped.
    first_taken.get_future().wait();
    std::vector<bool> pushed;
    for (const char* url : {"2", "3", "4", "5", "6"}) pushed.push_back(queue.push(url));
    // With "1" in the opener's hands, 2, 3 and 4 fill the bound of 3, and 5 and 6 are dropped.
    EXPECT_EQ(pushed, (std::vector<bool>{true, true, true, false, false}));
    release.set_value();
    // Polls for at most 500 times 10 ms, about five seconds, and gives up the lock between looks
    // so that the opener can add its links.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(lock);
            if (opened.size() == 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(opened, (std::vector<std::string>{"1", "2", "3", "4"}));
}
