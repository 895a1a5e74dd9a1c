// A member's client writes through the network transport and the answer is
// lost on the way: the client sends the write again once it has reconnected,
// and the served back end applies it once.
#include <gtest/gtest.h>

#include "lost_answer.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// Over HTTP/1.1 the write's connection ends before its answer; over HTTP/2, the connection of all the
// member's streams.
class ServedWriteRepeat : public testing::TestWithParam<ProxyWire> {};
INSTANTIATE_TEST_SUITE_P(Wire, ServedWriteRepeat, testing::Values(ProxyWire::Http1, ProxyWire::Http2),
                         proxyWireName);

TEST_P(ServedWriteRepeat, AWriteWhoseAnswerWasLostAppliesOnceWhenSentAgain) {
    ServedFixture f;
    AnswerLosingProxy proxy(f.port(), GetParam());
    auto db = memberThrough(proxy, f.annaUid, f.annaToken);
    ASSERT_TRUE(db);
    auto mine = db->referenceWithPath("users/" + f.annaUid);
    const pf::Json increment = {{".sv", {{"increment", 1}}}};
    struct Case {
        const char* what;
        std::string at;
        pf::Json value;
        bool update;
        pf::Json want;  // the member's path afterwards
    };
    std::vector<Case> cases = {
        {"an increment", "n", increment, false, {{"n", 1}}},
        {"an update with increments", "", {{"n", increment}, {"m", increment}}, true, {{"n", 2}, {"m", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int before = proxy.writesSeen();
        EXPECT_EQ(writeWithLostAnswer(proxy, c.at.empty() ? mine : mine.child(c.at), c.value, c.update), "");
        EXPECT_EQ(proxy.writesSeen() - before, 2);  // sent, then sent again
        EXPECT_EQ(f.backend().database().value(*pf::tree::Path::parse("users/" + f.annaUid)), c.want);
    }
    db.reset();
    pf::MainRunLoop::drain();
}

}  // namespace
