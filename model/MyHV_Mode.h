#pragma once
// The six dictionary modes of the records. A mode decides which timestamps a record writes as the
// database's server-timestamp placeholder; the texts are the system's own and are compared exactly.
#include <string_view>

enum class MyHV_Mode {
    Database,            // "DATA_FOR_DATABASE": every value as held (store columns, log prints)
    ServerCreation,      // "DATA_FOR_SERVER_CREATION": writing a new node
    ServerUpdate,        // "DATA_FOR_SERVER_UPDATE": rewriting an existing node
    InvitationCreated,   // "DATA_FOR_SERVER_INVITATION_CREATED": a conversation member being invited
    InvitationAccepted,  // "DATA_FOR_SERVER_INVITATION_ACCEPTED": a conversation member joining
    UserWriting,         // "DATA_FOR_SERVER_USER_WRITING": a conversation member writing
    Other,               // any other text: as Database, except that a conversation leaves out its last message
};

namespace MyHV_ModeText {
inline constexpr char DATA_FOR_DATABASE[] = "DATA_FOR_DATABASE";
inline constexpr char DATA_FOR_SERVER_CREATION[] = "DATA_FOR_SERVER_CREATION";
inline constexpr char DATA_FOR_SERVER_UPDATE[] = "DATA_FOR_SERVER_UPDATE";
inline constexpr char DATA_FOR_SERVER_INVITATION_CREATED[] = "DATA_FOR_SERVER_INVITATION_CREATED";
inline constexpr char DATA_FOR_SERVER_INVITATION_ACCEPTED[] = "DATA_FOR_SERVER_INVITATION_ACCEPTED";
inline constexpr char DATA_FOR_SERVER_USER_WRITING[] = "DATA_FOR_SERVER_USER_WRITING";
}  // namespace MyHV_ModeText

// Exact comparison; any other text gives MyHV_Mode::Other.
constexpr MyHV_Mode MyHV_ModeFromString(std::string_view text) {
    using namespace MyHV_ModeText;
    if (text == DATA_FOR_DATABASE) return MyHV_Mode::Database;
    if (text == DATA_FOR_SERVER_CREATION) return MyHV_Mode::ServerCreation;
    if (text == DATA_FOR_SERVER_UPDATE) return MyHV_Mode::ServerUpdate;
    if (text == DATA_FOR_SERVER_INVITATION_CREATED) return MyHV_Mode::InvitationCreated;
    if (text == DATA_FOR_SERVER_INVITATION_ACCEPTED) return MyHV_Mode::InvitationAccepted;
    if (text == DATA_FOR_SERVER_USER_WRITING) return MyHV_Mode::UserWriting;
    return MyHV_Mode::Other;
}

// The mode's text; the empty text for Other.
constexpr std::string_view MyHV_ModeName(MyHV_Mode mode) {
    using namespace MyHV_ModeText;
    switch (mode) {
        case MyHV_Mode::Database:
            return DATA_FOR_DATABASE;
        case MyHV_Mode::ServerCreation:
            return DATA_FOR_SERVER_CREATION;
        case MyHV_Mode::ServerUpdate:
            return DATA_FOR_SERVER_UPDATE;
        case MyHV_Mode::InvitationCreated:
            return DATA_FOR_SERVER_INVITATION_CREATED;
        case MyHV_Mode::InvitationAccepted:
            return DATA_FOR_SERVER_INVITATION_ACCEPTED;
        case MyHV_Mode::UserWriting:
            return DATA_FOR_SERVER_USER_WRITING;
        case MyHV_Mode::Other:
            break;
    }
    return {};
}

// Sets of modes in which a timestamp field becomes the placeholder.
namespace MyHV_ModeSet {
constexpr unsigned bit(MyHV_Mode mode) {
    return 1u << static_cast<unsigned>(mode);
}
constexpr bool contains(unsigned set, MyHV_Mode mode) {
    return (set & bit(mode)) != 0;
}

inline constexpr unsigned kNone = 0;
inline constexpr unsigned kCreation = bit(MyHV_Mode::ServerCreation);
inline constexpr unsigned kCreationUpdate = kCreation | bit(MyHV_Mode::ServerUpdate);
}  // namespace MyHV_ModeSet
