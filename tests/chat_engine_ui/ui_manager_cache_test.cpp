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

// Pictures any member chooses fill the fallback cache: it keeps to its count and bytes, dropping the ones
// read longest ago.
TEST(ChatMemoryAvatarCacheTest, TheMemoryIsBoundedByCountAndBytes) {
    chat::ChatMemoryAvatarCache cache;
    for (int i = 0; i < 60; ++i)
        cache.addImageToMemoryCache(ui::Image::filled(ui::Size{20, 20}, ui::Color::redColor()),
                                    "k" + std::to_string(i));
    EXPECT_EQ(cache.memoryCount(), cache.maxCount);
    EXPECT_TRUE(cache.getCachedImage("k59", 0, false));
    EXPECT_FALSE(cache.getCachedImage("k0", 0, false));
    ASSERT_TRUE(cache.getCachedImage("k10", 0, false));  // read now: it outlives the ones before it
    cache.addImageToMemoryCache(ui::Image::filled(ui::Size{20, 20}, ui::Color::redColor()), "k60");
    EXPECT_TRUE(cache.getCachedImage("k10", 0, false));
    EXPECT_FALSE(cache.getCachedImage("k11", 0, false));
    // A sized variant is an entry of its own.
    ASSERT_TRUE(cache.getCachedImage("k60", 40, true));
    EXPECT_LE(cache.memoryCount(), cache.maxCount);
    for (int i = 0; i < 6; ++i)
        cache.addImageToMemoryCache(ui::Image::filled(ui::Size{1500, 1500}, ui::Color::redColor()),
                                    "b" + std::to_string(i));
    EXPECT_LE(cache.memoryBytes(), cache.maxMemoryBytes);
    EXPECT_TRUE(cache.getCachedImage("b5", 0, false));
    EXPECT_FALSE(cache.getCachedImage("b0", 0, false));
}

}  // namespace
