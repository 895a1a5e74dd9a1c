#pragma once
// A member: the public node and the private node joined, with an id kept only in memory.
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_Record.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"

class MyHV_User final : public MyHV_Record {
public:
    MyHV_User();
    explicit MyHV_User(std::string userId);  // initWithUserId:
    MyHV_User(const MyHV_User&) = delete;
    MyHV_User& operator=(const MyHV_User&) = delete;

    const char* className() const override { return "MyHV_User"; }
    // New public and private parts; userId untouched.
    void reset();
    // Merges "public" into userPublic and "private" into userPrivate.
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    // Never written to a dictionary.
    const std::optional<std::string>& userId() const { return userId_; }
    void setUserId(std::optional<std::string> v) { userId_ = std::move(v); }
    const std::shared_ptr<MyHV_User_Public>& userPublic() const { return userPublic_; }
    void setUserPublic(std::shared_ptr<MyHV_User_Public> v) { setPart(userPublic_, std::move(v)); }
    const std::shared_ptr<MyHV_User_Private>& userPrivate() const { return userPrivate_; }
    void setUserPrivate(std::shared_ptr<MyHV_User_Private> v) { setPart(userPrivate_, std::move(v)); }

    // The same record, or another member record equal by isEqualToUser.
    bool isEqual(const MyHV_Record* other) const;
    // The same record, or equal public last names, first names (texts) and userIds; a member without
    // userId equals no other record.
    bool isEqualToUser(const MyHV_User& other) const;

protected:
    void wireParts() override {
        adopt(userPublic_);
        adopt(userPrivate_);
    }

private:
    std::optional<std::string> userId_;
    std::shared_ptr<MyHV_User_Public> userPublic_;
    std::shared_ptr<MyHV_User_Private> userPrivate_;
};
