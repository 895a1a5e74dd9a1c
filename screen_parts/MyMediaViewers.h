#pragma once
// The viewers the payload wrappers present (pictures, videos, video addresses,
// PDF files) and the still frames they ask for, on the media screens. Bytes
// are decoded and written off the main thread; bytes that do not decode or
// cannot be written give an error alert and present nothing. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screen_parts/MyOrientation.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/media/video_player_controller.h"
#include "store/MyHV_PayloadInterfaces.h"

// The viewers as the app shows them; the full-screen ones are marked for landscape.
// A picture, in its own navigation controller whose bar carries Back and hides and comes back with a tap
// on the picture.
class MyPictureViewer : public media::PictureViewerController, public MyMediaViewer {
public:
    using PictureViewerController::PictureViewerController;
    void viewDidLoad() override;
};
using MyImageViewController = MyPictureViewer;
// A video's bytes, played from the file they were written to (removed when the player closes).
class MyVideoPlayer : public media::VideoPlayerViewController, public MyMediaViewer {
public:
    using VideoPlayerViewController::VideoPlayerViewController;
};
using MyVideoViewController = MyVideoPlayer;
// A video played from its address; it stays in portrait.
class MyVideoAVStreamingViewController : public media::VideoPlayerViewController {
public:
    using VideoPlayerViewController::VideoPlayerViewController;
};
// A PDF file written for this viewing (removed when the reader closes).
class MyPdfReader : public media::PdfReaderViewController, public MyMediaViewer {
public:
    using PdfReaderViewController::PdfReaderViewController;
};
using MyPdfReaderViewController = MyPdfReader;

class MyMediaViewers : public MyHV_RecordInterfaces::Viewers {
public:
    // What the app's screens hand to the payload wrappers they make: these viewers, the still-frame
    // reader, the resources folder as the bundle and the HTTP address reader. Made once.
    static MyHV_PayloadServicesPtr payloadServices();

    void showImage(void* presenter, std::shared_ptr<const MyHV_Picture> picture) override;
    void showVideo(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data) override;
    void showVideoStreaming(void* presenter, const std::string& url) override;
    PresenterRef holdPresenterWeakly(void* presenter) override;
    void showPdf(void* presenter, const std::string& path, std::function<void()> completion) override;
    // A sheet with "Save as...": the member picks where, the bytes are written off the main thread.
    void offerDocument(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data,
                       const std::string& fileName) override;
    // The media cache's files: played, shown or copied from where they are, and kept when the viewer closes.
    void showVideoFile(void* presenter, const std::string& path) override;
    void showPdfFile(void* presenter, const std::string& path, std::function<void()> completion) override;
    void offerDocumentFile(void* presenter, const std::string& path, const std::string& fileName) override;
};

// Frames of a video file for MyHV_Video's thumbnails: PNG bytes of the frame.
// Waits for the frame, so it is called off the main thread (on the main
// thread it answers an error at once).
class MyVideoFrames : public MyHV_RecordInterfaces::VideoFrames {
public:
    Frame frameAt(const std::string& path, double seconds, std::int32_t timescale, double maxWidth,
                  double maxHeight) override;
};
