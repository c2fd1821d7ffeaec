/*
 * Checks that keepNewest puts messages newest first, keeps equal times in their given order and
 * cuts the result to the limit. Message i is named by its index as a string, so each expected list
 * reads as indices.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MailProvider/MailProvider.h"

namespace qh {
namespace {

struct NewestCase {
    std::vector<double> times;  // message i is named by its position
    size_t limit;
    std::vector<std::string> expected;
};

TEST(KeepNewest, StableByTimeAndCutToTheLimit) {
    const std::vector<NewestCase> cases{
        {{}, 5, {}},
        {{1, 3, 2}, 0, {}},
        {{1, 3, 2}, 2, {"1", "2"}},
        {{1, 3, 2}, 10, {"1", "2", "0"}},
        // Equal times keep their given order, also across the cut.
        {{5, 7, 5, 7, 5}, 3, {"1", "3", "0"}},
        {{5, 5, 5, 5}, 4, {"0", "1", "2", "3"}},
        {{2, 9, 2, 9, 1, 9}, 4, {"1", "3", "5", "0"}},
    };
    for (const NewestCase& c : cases) {
        std::vector<Message> messages;
        // With times {2, 9, 2, 9, 1, 9} and limit 4, the three 9s come first in index order 1, 3,
        // 5, then the earlier 2 at index 0.
        for (size_t i = 0; i < c.times.size(); ++i)
            messages.push_back(Message{MessageID{ProviderKind::imap, std::to_string(i)}, UUID::random(),
                                       EmailAddress::make("a@x.example"), {}, "s", "body " + std::to_string(i),
                                       Date{c.times[i]}});
        std::vector<std::string> kept;
        for (const Message& m : keepNewest(messages, c.limit)) {
            kept.push_back(m.id.value);
            // The body built from the same index must come back with each id, so no kept message
            // carries another message's fields.
            EXPECT_EQ(m.bodyText, "body " + m.id.value);
        }
        EXPECT_EQ(kept, c.expected) << "limit " << c.limit << ", " << c.times.size() << " messages";
    }
}

}  // namespace
}  // namespace qh
