/*
 * Keeps a constant as an outer record around one shared part. The outer class routes the
 * conversions, while the part holds the field values and tells whether the constant is available.
 * reset puts a new part in place and then calls wireParts, which adopts whichever part is current.
 */
#pragma once
// A server constant, one named configuration value: constants/<constantId> with "details". The four
// conversions of both classes trace with the operation's colon.
#include <memory>
#include <string>

#include "model/MyHV_Record.h"

// Key "details".
class MyHV_Constant_Details final : public MyHV_LeafRecord {
#define MYHV_CONSTANT_DETAILS_FIELDS(X)                                                             \
    X(constantId, ConstantId, "constantId", NotEmpty, kNone, EmptyText, nullptr)                    \
    X(value, Value, "value", String, kNone, EmptyText, nullptr)                                     \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr) \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Constant_Details, MYHV_CONSTANT_DETAILS_FIELDS)

    bool isStatusAvailable() const;

protected:
    bool conversionLabelsKeepColon() const override {
        return true;
    }
};

class MyHV_Constant final : public MyHV_Record {
public:
    MyHV_Constant();
    // A member-wise copy would copy the shared pointer, leaving two records that change the same
    // details.
    MyHV_Constant(const MyHV_Constant&) = delete;
    MyHV_Constant& operator=(const MyHV_Constant&) = delete;

    const char* className() const override { return "MyHV_Constant"; }
    void reset();
    // Merges "details".
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Constant_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Constant_Details> v) { setPart(details_, std::move(v)); }

protected:
    bool conversionLabelsKeepColon() const override { return true; }

protected:
    // Also reached from the constructor through reset. A virtual call there stops at the class
    // under construction, which is enough here because the class is final.
    void wireParts() override { adopt(details_); }

private:
    std::shared_ptr<MyHV_Constant_Details> details_;
};
