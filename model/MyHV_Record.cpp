/*
 * Implements the conversions shared by the records: JSON text to and from dictionaries, and for
 * leaf records, dictionaries to and from fields. A leaf supplies a table of field specs and an
 * array of values, and the loops here walk both by the same index, so the specs alone decide
 * defaults, acceptance rules and placeholders. Reading resets first and then takes key by key;
 * writing skips null fields and swaps timestamps for the server placeholder where the mode asks
 * for it.
 */
#include "model/MyHV_Record.h"

#include <cstring>
#include <exception>
#include <string>

#include "model/MyHV_ServerValue.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"

void MyHV_Record::setFromJson(std::string_view text) {
    traceConversion("setFromJson");
    // An unreadable text counts as no dictionary: a leaf ends reset, a collection empty, a composite unchanged.
    pf::Json parsed = pf::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) parsed = nullptr;
    setFromDictionary(parsed);
}

std::string MyHV_Record::getJson(MyHV_Mode mode) const {
    traceConversion("getJson");
    pf::Json dictionary = getDictionary(mode);
    try {
        return dictionary.dump();
    } catch (const std::exception& e) {
        // Only a text that is not valid UTF-8, put in through a setter, cannot be written.
        pf::logLine(std::string("Error: ") + e.what());
        return {};
    }
}

void MyHV_Record::trace(std::string_view operation) const {
    std::string label = className();
    label += ':';
    label += operation;
    MyHV_Utils::logCurrentMethod(label);
}

void MyHV_Record::traceConversion(std::string_view operation) const {
    std::string label = className();
    label += ':';
    label += operation;
    // With the colon kept, a label reads "MyHV_Post:getJson:" instead of "MyHV_Post:getJson".
    if (conversionLabelsKeepColon()) label += ':';
    MyHV_Utils::logCurrentMethod(label);
}

const MyHV_RecordServicesPtr& MyHV_Record::wiredServices() const {
    // services() dereferences the returned pointer, so a null one must not get past this check.
    if (!services_) MyHV_RecordServices::notWired(std::string("the session of this ") + className());
    return services_;
}

void MyHV_Record::printRecordOnLog() const {
    pf::logLine(std::string(className()) + ": " + getJson(MyHV_Mode::Database));
}

void MyHV_LeafRecord::reset() {
    resetFields();
}

// Kept apart from the virtual reset so that an override, such as the main part's, can restore the
// plain fields and then rebuild its own parts.
void MyHV_LeafRecord::resetFields() {
    auto specs = fieldSpecs();
    pf::Json* values = fieldValues();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        switch (specs[i].defaultKind) {
            case MyHV_Default::EmptyText:
                values[i] = "";
                break;
            case MyHV_Default::Zero:
                values[i] = 0;
                break;
            case MyHV_Default::Text:
                values[i] = specs[i].defaultText ? specs[i].defaultText : "";
                break;
            case MyHV_Default::Keep:
                break;
        }
    }
}

// True means that the key names a field, even if the value was refused. A null is not structured,
// so it goes on to the field's rule.
bool MyHV_LeafRecord::takeKey(const std::string& key, const pf::Json& value) {
    auto specs = fieldSpecs();
    pf::Json* values = fieldValues();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (key != specs[i].key) continue;
        // Fields hold texts and numbers; a nested dictionary or list counts as absent.
        if (value.is_structured()) return true;
        // The current value is the fallback passed to the rule. After a reset that is the default,
        // so an empty "postId" in a dictionary leaves "" and a refused value never brings back
        // older data.
        pf::Json& field = values[i];
        switch (specs[i].take) {
            case MyHV_Take::NotEmpty:
                field = MyHV_Utils::setCorrectValue_String_NotEmpty(value, field);
                break;
            case MyHV_Take::String:
                field = MyHV_Utils::setCorrectValue_String(value, field);
                break;
            case MyHV_Take::Number:
                field = MyHV_Utils::setCorrectValue_Number(value, field);
                break;
            case MyHV_Take::Not0:
                field = MyHV_Utils::setCorrectValue_Number_Not0(value, field);
                break;
        }
        return true;
    }
    return false;
}

void MyHV_LeafRecord::setCounterByKey(const std::string& key, const pf::Json& value) {
    auto specs = fieldSpecs();
    pf::Json* values = fieldValues();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (key != specs[i].key) continue;
        // The field's own take rule is not consulted: with 5 likes held, a 0 leaves 5, and 8
        // replaces it.
        if (!value.is_structured()) values[i] = MyHV_Utils::setCorrectValue_Number_Not0(value, values[i]);
        return;
    }
}

void MyHV_LeafRecord::setFromDictionary(const pf::Json& dictionary) {
    traceConversion("setFromDictionary");
    // This call is virtual, so a subclass's own reset runs. It comes before the type check so that
    // null or a list leaves defaults.
    reset();
    if (!dictionary.is_object()) return;
    std::size_t position = 0;
    for (const auto& [key, value] : dictionary.items()) {
        // The position advances for unknown keys too, since it counts the dictionary's entries and
        // not the fields taken.
        traceKeyPosition(position++);
        takeKey(key, value);
    }
}

void MyHV_LeafRecord::putFields(pf::Json& out, MyHV_Mode mode) const {
    auto specs = fieldSpecs();
    const pf::Json* values = fieldValues();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (values[i].is_null()) continue;  // a field that holds nothing is left out in every mode
        // Each mode is one bit. For kCreationUpdate the set is 2 | 4 = 6: ServerUpdate (bit 4)
        // matches and writes the placeholder, while UserWriting (bit 32) does not and writes the
        // held value. The null check above comes first, so a null timestamp gets no placeholder
        // either.
        if (MyHV_ModeSet::contains(specs[i].placeholderModes, mode)) {
            out[specs[i].key] = MyHV_ServerValue::timestamp();
        } else {
            out[specs[i].key] = values[i];
        }
    }
}

pf::Json MyHV_LeafRecord::getDictionary(MyHV_Mode mode) const {
    traceConversion("getDictionary");
    pf::Json out = pf::Json::object();
    putFields(out, mode);
    return out;
}
