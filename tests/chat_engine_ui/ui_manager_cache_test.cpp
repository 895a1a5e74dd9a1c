// The screens' picture cache follows the engine when it is configured after the screens first asked.
#include <gtest/gtest.h>

#include "chat_engine_ui/chat_avatar_cache.h"
#include "engine_ui_fixture.h"

namespace {

class UIManagerCacheTest : public engine_ui_testing::EngineScreensFixture {};

TEST_F(UIManagerCacheTest, TheEnginesDiskCacheReplacesTheFallbackOnlyWhenNobodySetOne) {
    chat::ChatManager::resetInstance();
    // Start-up before any sign-in: no engine yet, the in-memory fallback.
    auto fallback = chat::ChatUIManager::getInstance().imageCache;
    EXPECT_TRUE(std::dynamic_pointer_cast<chat::ChatMemoryAvatarCache>(fallback));

    startEngines(backendInfo());
    auto first = chat::ChatUIManager::getInstance().imageCache;
    EXPECT_TRUE(std::dynamic_pointer_cast<chat::ChatEngineAvatarCache>(first)) << "a member signed in later";
    EXPECT_EQ(chat::ChatUIManager::getInstance().imageCache, first) << "kept while the engine stays";

    // The next member's engine brings its own disk cache.
    chat::ChatManager::resetInstance();
    bob.reset();
    startEngines(backendInfo());
    auto second = chat::ChatUIManager::getInstance().imageCache;
    EXPECT_TRUE(std::dynamic_pointer_cast<chat::ChatEngineAvatarCache>(second));
    EXPECT_NE(second, first);

    // A cache the host sets stays.
    auto own = std::make_shared<chat::ChatMemoryAvatarCache>();
    chat::ChatUIManager::getInstance().imageCache = own;
    chat::ChatManager::resetInstance();
    bob.reset();
    startEngines(backendInfo());
    EXPECT_EQ(chat::ChatUIManager::getInstance().imageCache, own);
}

}  // namespace
