#pragma once
// The rules the conversation's message rows follow, apart from the widgets: which cell a message gets,
// how big its thumbnail is drawn and which delivery marks it shows. Qt-free; any thread.
#include <string>

#include "platform/ui/geometry.h"

class MyHV_Message;

namespace MyMessageCellRules {

// Reuse identifiers of the thirteen message cells (and the row for messages no cell shows).
inline constexpr const char* kSystem = "bCellMessage_System_Identifier";
inline constexpr const char* kTextOut = "bCellMessage_Text_Out_Identifier";
inline constexpr const char* kTextIn = "bCellMessage_Text_In_Identifier";
inline constexpr const char* kTextInNoSender = "bCellMessage_Text_In_NoSender_Identifier";
inline constexpr const char* kImageOut = "bCellMessage_MediaImage_Out_Identifier";
inline constexpr const char* kImageIn = "bCellMessage_MediaImage_In_Identifier";
inline constexpr const char* kImageInNoSender = "bCellMessage_MediaImage_In_NoSender_Identifier";
inline constexpr const char* kVideoOut = "bCellMessage_MediaVideo_Out_Identifier";
inline constexpr const char* kVideoIn = "bCellMessage_MediaVideo_In_Identifier";
inline constexpr const char* kVideoInNoSender = "bCellMessage_MediaVideo_In_NoSender_Identifier";
inline constexpr const char* kDocOut = "bCellMessage_MediaDoc_Out_Identifier";
inline constexpr const char* kDocIn = "bCellMessage_MediaDoc_In_Identifier";
inline constexpr const char* kDocInNoSender = "bCellMessage_MediaDoc_In_NoSender_Identifier";
// A kind or file type no cell shows ("AUDIO", an unknown message type): an empty, thin row.
inline constexpr const char* kUnsupported = "bCellMessage_Unsupported_Identifier";

enum class Kind { None, Text, Image, Video, Document };
Kind kindOf(const std::string& messageType, const std::string& fileType);

// The identifier for a message: "SYSTEM" first, then the direction (own, others' in "1_V_1", others' in
// a group, by the message's own conversation type), then the kind.
const char* cellIdentifierFor(const std::string& messageType, const std::string& fileType,
                              const std::string& conversationType, bool sentByMe);
const char* cellIdentifierFor(const MyHV_Message& message);

// Bounds (least side, greatest side) of the thumbnail: pictures and videos 100..200, documents 80..100.
struct ThumbnailBounds {
    double least;
    double greatest;
};
inline constexpr ThumbnailBounds kPictureBounds{100, 200};
inline constexpr ThumbnailBounds kDocumentBounds{80, 100};
// Raised to the least bound, then brought down to the greatest (which wins). A missing, zero, negative
// or non-finite side has no ratio: the thumbnail then takes the greatest square. A shape longer than
// kMaxThumbnailAspect to one is shown at that shape, so the short side is never a sliver.
inline constexpr double kMaxThumbnailAspect = 8;
ui::Size thumbnailSize(double width, double height, ThumbnailBounds bounds);

// Delivery marks of an own message. Sending shows the spinner and a failure the error mark, before the
// recipients are looked at (a public-group message has no other recipient, so it is "read by all" from
// the start and would otherwise show two checks while still sending).
struct DeliveryMarks {
    bool spinner = false;
    bool check1 = false;
    bool check2 = false;
    bool error = false;
    bool operator==(const DeliveryMarks&) const = default;
};
DeliveryMarks deliveryMarks(bool own, const std::string& status, bool readByAll);
DeliveryMarks deliveryMarks(const MyHV_Message& message);

// "  <size>  ": the size label of an attachment whose bytes are not on the device.
std::string sizeLabelText(const std::string& fileSize);

}  // namespace MyMessageCellRules
