#pragma once
// The record protocol shared by every record class.
//
// - A leaf record holds plain fields (pf::Json values: texts and numbers as the database gave them, null
//   for nothing). `reset` gives every field its default; `setFromDictionary` resets and then takes each
//   known key through the field's keep-old-value rule.
// - A composite record holds named parts, each a record; `setFromDictionary` merges only the parts whose
//   key is present.
// - A collection record holds an ordered `elements` list of children under its own recursive lock; its
//   dictionary maps each child's id to the child's dictionary.
//
// No operation throws: a dictionary of the wrong kind counts as an empty one, JSON text that does not
// parse counts as no dictionary. Leaf and composite records take no lock (one thread at a time).
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/MyHV_Json.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_RecordServices.h"
#include "platform/foundation/json.h"

class MyHV_Record {
public:
    virtual ~MyHV_Record() = default;

    virtual void setFromDictionary(const pf::Json& dictionary) = 0;
    // A new dictionary of the record's keys in the given mode.
    virtual pf::Json getDictionary(MyHV_Mode mode) const = 0;
    // Parses the text and hands the result to setFromDictionary (null when it does not parse).
    void setFromJson(std::string_view text);
    // getDictionary written as compact UTF-8 JSON; "" (and a log line) when it cannot be written.
    std::string getJson(MyHV_Mode mode) const;

    // The class name used in trace lines and log prints.
    virtual const char* className() const = 0;

    // The services of the session whose table, node client or manager made the record; its parts and
    // children get the same. Set once, before the record is shared.
    void setRecordServices(MyHV_RecordServicesPtr services) {
        services_ = std::move(services);
        wireParts();
    }
    const MyHV_RecordServicesPtr& recordServices() const { return services_; }
    // The same, throwing std::logic_error naming the class when nothing wired the record.
    const MyHV_RecordServicesPtr& wiredServices() const;
    const MyHV_RecordServices& services() const { return *wiredServices(); }

protected:
    MyHV_Record() = default;
    MyHV_Record(const MyHV_Record&) = default;
    MyHV_Record& operator=(const MyHV_Record&) = default;

    // Writes the trace line "<class>:<operation>".
    void trace(std::string_view operation) const;
    // The trace of the four conversions; some classes keep the operation's colon in it.
    void traceConversion(std::string_view operation) const;
    virtual bool conversionLabelsKeepColon() const { return false; }
    // Writes "<class>: <JSON in DATA_FOR_DATABASE>" to the log.
    void printRecordOnLog() const;

    // Composite and collection records hand their services to each part and child.
    virtual void wireParts() {}
    // A part or child set from outside takes this record's services (when it has some).
    template <class Part>
    void adopt(const std::shared_ptr<Part>& part) const {
        if (part && services_) part->setRecordServices(services_);
    }
    // A composite's part setter: keeps the part, which takes this record's services.
    template <class Part>
    void setPart(std::shared_ptr<Part>& slot, std::shared_ptr<Part> part) {
        slot = std::move(part);
        adopt(slot);
    }

private:
    MyHV_RecordServicesPtr services_;
};

// How a leaf's setFromDictionary takes a key (the keep-old-value setters of MyHV_Utils).
enum class MyHV_Take {
    NotEmpty,  // setCorrectValue_String_NotEmpty: not when absent, empty or "null"
    String,    // setCorrectValue_String: whenever present
    Number,    // setCorrectValue_Number: whenever present, 0 too
    Not0,      // setCorrectValue_Number_Not0: not when absent or 0
};

// A field's value after reset.
enum class MyHV_Default {
    EmptyText,  // ""
    Zero,       // 0
    Text,       // the spec's text
    Keep,       // reset leaves the field as it is (nothing on a new record)
};

struct MyHV_FieldSpec {
    const char* key;
    MyHV_Take take;
    unsigned placeholderModes;  // MyHV_ModeSet: modes that write the server-timestamp placeholder
    MyHV_Default defaultKind;
    const char* defaultText;
};

class MyHV_LeafRecord : public MyHV_Record {
public:
    // Resets, then takes every known key of the dictionary; other keys are ignored.
    void setFromDictionary(const pf::Json& dictionary) override;
    // Every field that holds a value, under its key; timestamps as the placeholder where the mode says.
    pf::Json getDictionary(MyHV_Mode mode) const override;
    virtual void reset();

protected:
    virtual std::span<const MyHV_FieldSpec> fieldSpecs() const = 0;
    virtual pf::Json* fieldValues() = 0;
    const pf::Json* fieldValues() const { return const_cast<MyHV_LeafRecord*>(this)->fieldValues(); }

    void resetFields();
    // Takes one dictionary value through its field's rule; false when no field has that key.
    bool takeKey(const std::string& key, const pf::Json& value);
    void putFields(pf::Json& out, MyHV_Mode mode) const;
    // The counters' setSingleCounter: sets the field of that key through the not-0 rule (nothing and 0 leave
    // it as it is); a key that names no field changes nothing.
    void setCounterByKey(const std::string& key, const pf::Json& value);
    // Called for every key of a dictionary being taken, with the key's position.
    virtual void traceKeyPosition(std::size_t position) const {}
};

// Declares a leaf record's fields from one list of
//   X(field, Field, "key", take, placeholderModes, defaultKind, defaultText)
// giving, per field, a getter `field()` and a setter `setField(value)` (a null value holds nothing).
// clang-format off
#define MYHV_LEAF_INDEX_(f_, F_, k_, t_, p_, d_, x_) kIdx_##f_,
#define MYHV_LEAF_SPEC_(f_, F_, k_, t_, p_, d_, x_) \
    MyHV_FieldSpec{k_, MyHV_Take::t_, MyHV_ModeSet::p_, MyHV_Default::d_, x_},
#define MYHV_LEAF_ACCESSORS_(f_, F_, k_, t_, p_, d_, x_)                 \
    const pf::Json& f_() const { return values_[kIdx_##f_]; }          \
    void set##F_(pf::Json value) { values_[kIdx_##f_] = std::move(value); }

#define MYHV_LEAF_RECORD(Class, FIELDS)                                                 \
public:                                                                                 \
    enum FieldIndex : std::size_t { FIELDS(MYHV_LEAF_INDEX_) kFieldCount };             \
    static constexpr MyHV_FieldSpec kFields[] = {FIELDS(MYHV_LEAF_SPEC_)};              \
    Class() { Class::reset(); }                                                         \
    FIELDS(MYHV_LEAF_ACCESSORS_)                                                        \
    const char* className() const override { return #Class; }                          \
                                                                                        \
protected:                                                                              \
    std::span<const MyHV_FieldSpec> fieldSpecs() const override { return kFields; }     \
    pf::Json* fieldValues() override { return values_.data(); }                         \
                                                                                        \
private:                                                                                \
    std::array<pf::Json, kFieldCount> values_;                                          \
                                                                                        \
public:
// clang-format on

// A collection of records of one class, keyed by each child's id. Child needs `collectionId()`,
// `setFromDictionary`, `getDictionary` and `copy`.
template <class Child>
class MyHV_RecordCollection : public MyHV_Record {
public:
    using ChildPtr = std::shared_ptr<Child>;

    MyHV_RecordCollection() = default;
    MyHV_RecordCollection(const MyHV_RecordCollection&) = delete;
    MyHV_RecordCollection& operator=(const MyHV_RecordCollection&) = delete;

    // The list itself; the accessor takes no lock (hold mutex() while iterating a shared collection).
    std::vector<ChildPtr>& elements() { return elements_; }
    const std::vector<ChildPtr>& elements() const { return elements_; }
    void setElements(std::vector<ChildPtr> elements) {
        std::lock_guard lock(mutex_);
        elements_ = std::move(elements);
        for (const auto& child : elements_) this->adopt(child);
    }
    std::recursive_mutex& mutex() const { return mutex_; }
    // A copy of the list taken under the lock (the children are shared, not copied).
    std::vector<ChildPtr> snapshot() const {
        std::lock_guard lock(mutex_);
        return elements_;
    }

    // Under the lock: empties the list, then appends a new child for every key whose value is present,
    // filled from that value. The key itself is not used: each child takes its id from its own dictionary.
    void setFromDictionary(const pf::Json& dictionary) override {
        traceConversion("setFromDictionary");
        std::lock_guard lock(mutex_);
        elements_.clear();
        if (!dictionary.is_object()) return;
        elements_.reserve(dictionary.size());
        for (const auto& [key, value] : dictionary.items()) {
            if (value.is_null()) continue;
            auto child = std::make_shared<Child>();
            this->adopt(child);
            child->setFromDictionary(value);
            elements_.push_back(std::move(child));
        }
    }

    // Under the lock: every child's dictionary in the same mode under the child's id, in list order (a
    // later child with the same id replaces an earlier one's entry).
    pf::Json getDictionary(MyHV_Mode mode) const override {
        traceConversion("getDictionary");
        std::lock_guard lock(mutex_);
        pf::Json out = pf::Json::object();
        for (const auto& child : elements_) {
            if (!child) continue;
            out[MyHV_Json::keyText(child->collectionId())] = child->getDictionary(mode);
        }
        return out;
    }

protected:
    // Under the lock: the first child whose id is the given text (exact comparison), or nothing.
    ChildPtr findById(std::string_view id) const {
        std::lock_guard lock(mutex_);
        for (const auto& child : elements_) {
            if (child && MyHV_Json::isText(child->collectionId(), id)) return child;
        }
        return nullptr;
    }
    ChildPtr findByIdValue(const pf::Json& id) const {
        std::lock_guard lock(mutex_);
        for (const auto& child : elements_) {
            if (child && child->collectionId() == id) return child;
        }
        return nullptr;
    }
    // Under the lock: the child with the same id takes the new one's fields through copy (keeping its
    // place and identity); otherwise the new child object itself is appended.
    void insertOrUpdate(const ChildPtr& child) {
        if (!child) return;
        std::lock_guard lock(mutex_);
        if (auto existing = findByIdValue(child->collectionId())) {
            if (existing != child) existing->copy(*child);
            return;
        }
        this->adopt(child);
        elements_.push_back(child);
    }

    void wireParts() override {
        std::lock_guard lock(mutex_);
        for (const auto& child : elements_) this->adopt(child);
    }

    mutable std::recursive_mutex mutex_;
    std::vector<ChildPtr> elements_;
};
