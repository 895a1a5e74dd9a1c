/*
 * Shows a list of pictures either as swiped, zoomable pages or as a cover-flow carousel. The paged
 * controller builds a page whenever the pager asks for a neighbour, and each page reports its
 * index back on appearing, which renews the "3/5" counter in the navigation bar. The carousel
 * instead keeps its item views and drops them when its size changes. A tap in either one goes
 * through the same helper, which encodes the picture and opens the picture viewer.
 */
#include "content_ui/MySlideShowViewController.h"

#include <cmath>

#include "screen_parts/MyMediaViewers.h"
#include "platform/foundation/log.h"
#include "platform/media/image_tools.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/navigation_controller.h"
#include "store/MyHV_Image.h"

namespace {

// The picture as JPEG (quality 0.8) in the picture viewer, presented from the screen.
void showInViewer(ui::ViewController& presenter, const ui::Image& image) {
    auto bytes = media::encodeJpeg(image, 80);
    // Empty bytes mean there is nothing to show, so the tap ends here without opening a viewer.
    if (bytes.empty()) return;
    // The wrapper is a local object and ends with this function, so showImage has to take what it
    // needs during the call.
    MyHV_Image wrapper(MyMediaViewers::payloadServices());
    wrapper.setFromData(MyHV_Media::makeBytes(std::move(bytes)));
    wrapper.showImage(static_cast<ui::ViewController*>(&presenter));
}

}  // namespace

// MARK: - Page

MySlideShowPageViewController::MySlideShowPageViewController(ui::Image image,
                                                             std::shared_ptr<MySlideShowViewController> pageController)
    : image_(std::move(image)), myPageViewController_(std::move(pageController)) {
    setTitle("");
}

// Builds the views without frames; viewWillLayoutSubviews sizes them once the bounds are known.
void MySlideShowPageViewController::loadView() {
    auto root = std::make_shared<ui::View>();
    scrollView_ = std::make_shared<ui::ScrollView>();
    scrollView_->setAccessibilityIdentifier("scrollView");
    scrollView_->setAutoresizingMask(~0u);
    scrollView_->setScrollDelegate(this);
    // Scale 1 is the fitted size set during layout, so a pinch can enlarge the picture up to four
    // times but not shrink it below the fit.
    scrollView_->setMinimumZoomScale(1);
    scrollView_->setMaximumZoomScale(4);
    imageView_ = std::make_shared<ui::ImageView>();
    imageView_->setAccessibilityIdentifier("imageView");
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    imageView_->setUserInteractionEnabled(true);
    // The closure holds a plain this pointer, so the image view that owns the recognizer must not
    // be used after the page is gone.
    imageView_->addGestureRecognizer(
        std::make_shared<ui::TapGestureRecognizer>([this](ui::TapGestureRecognizer&) { buttonClicked(); }));
    scrollView_->addSubview(imageView_);
    root->addSubview(scrollView_);
    setView(root);
}

void MySlideShowPageViewController::viewDidLoad() {
    imageView_->setImage(image_);
}

// The pager's neighbour requests also move the counter, so the page that has really come on screen
// sets it again here.
void MySlideShowPageViewController::viewDidAppear(bool) {
    if (myPageViewController_) myPageViewController_->updatePageIndex(index);
}

void MySlideShowPageViewController::viewWillLayoutSubviews() {
    auto b = view()->bounds();
    scrollView_->setFrame(b);
    // The picture fitted to the width, centred vertically by the insets.
    auto size = image_.size();
    // A 400x300 picture in 200x600 bounds gets min(600, 200 * 300 / 400) = 150. A 100x400 one
    // would need 800 and is capped at 600, where aspect fit keeps its proportions. A width of zero
    // takes the full height and avoids the division.
    double height = size.width > 0 ? std::min(b.size.height, b.size.width * size.height / size.width) : b.size.height;
    imageView_->setFrame(ui::Rect(0, 0, b.size.width, height));
    // Both heights are read back, so the frames must be set first. With 600 and 150 the top inset
    // is 300 - 75 = 225 and the bottom one 226; with the picture that makes 601, one point more
    // than the visible height.
    double s = scrollView_->bounds().size.height, i = imageView_->bounds().size.height;
    scrollView_->setContentInset(ui::EdgeInsets{s / 2 - i / 2, 0, s / 2 - i / 2 + 1, 0});
}

void MySlideShowPageViewController::backButtonPressed() {
    dismissViewControllerAnimated(true);
}

void MySlideShowPageViewController::buttonClicked() {
    // The viewer is presented from the paged controller, not from this page; without that
    // controller a tap does nothing.
    if (myPageViewController_) showInViewer(*myPageViewController_, image_);
}

// MARK: - Paged slide show

MySlideShowViewController::MySlideShowViewController(std::string title, std::vector<ui::Image> images)
    : title_(std::move(title)), objectsToShow_(std::move(images)) {}

void MySlideShowViewController::loadView() {
    pageView_ = std::make_shared<ui::View>();
    pageView_->setAccessibilityIdentifier("pageView");
    pageView_->setBackgroundColor(ui::Color::whiteColor());
    setView(pageView_);
}

void MySlideShowViewController::viewDidLoad() {
    pageController_ = std::make_shared<ui::PageViewController>(ui::PageViewTransitionStyle::Scroll);
    pageController_->setDelegate(this);
    pageController_->setDataSource(this);
    pageController_->view()->setFrame(view()->bounds());
    pageController_->view()->setAutoresizingMask(~0u);
    // getPageAtIndex throws for an index outside the list, so an empty list must not ask for page
    // 0.
    if (!objectsToShow_.empty())
        pageController_->setViewControllers({getPageAtIndex(0)}, ui::PageViewNavigationDirection::Forward, false);
    addChildViewController(pageController_);
    view()->addSubview(pageController_->view());
    // Sets the counter at once, "1/5" for five pictures, without waiting for the first page to
    // appear.
    updatePageIndex(0);
}

void MySlideShowViewController::viewWillAppear(bool) {
    pageView_->setBackgroundColor(ui::Color::whiteColor());
}

// Makes a new page on each call and caches none. The index must lie in the list, or at() throws; a
// negative one becomes a huge unsigned value and throws too. The controller must already be owned
// by a shared_ptr, because shared_from_this depends on it.
std::shared_ptr<MySlideShowPageViewController> MySlideShowViewController::getPageAtIndex(std::int64_t index) {
    pf::logLine("getPageAtIndex " + std::to_string(index));
    auto self = std::dynamic_pointer_cast<MySlideShowViewController>(shared_from_this());
    auto page = std::make_shared<MySlideShowPageViewController>(objectsToShow_.at(std::size_t(index)), self);
    page->index = index;
    // Holds the last valid index rather than the count: 4 for five pictures.
    page->totalPages = std::int64_t(objectsToShow_.size()) - 1;
    return page;
}

// Takes a zero-based index and shows it one-based: index 2 of five pictures gives "3/5". It paints
// pageView_, so loadView must have run before.
void MySlideShowViewController::updatePageIndex(std::int64_t index) {
    pf::logLine("updatePageIndex " + std::to_string(index));
    std::string counter = std::to_string(index + 1) + "/" + std::to_string(objectsToShow_.size());
    auto item = ui::BarButtonItem::withTitle(counter, nullptr);
    item->setAccessibilityIdentifier("pageCounter");
    navigationItem().setRightBarButtonItem(item);
    pageView_->setBackgroundColor(ui::Color::whiteColor());
    currentPageIndex_ = std::uint64_t(index);
}

std::string MySlideShowViewController::counterText() const {
    // The cast lets this const method reach navigationItem(); the item is only read. Until a
    // counter has been set, the result is an empty text.
    auto* item = const_cast<MySlideShowViewController*>(this)->navigationItem().rightBarButtonItem();
    return item ? item->title() : "";
}

std::shared_ptr<ui::ViewController> MySlideShowViewController::viewControllerBeforeViewController(ui::PageViewController&,
                                                                                                 ui::ViewController& page) {
    auto* current = dynamic_cast<MySlideShowPageViewController*>(&page);
    if (!current) return nullptr;
    // Records the page the pager asks about, not the neighbour returned below.
    updatePageIndex(current->index);
    // Index 0 has nothing before it, and the null result ends paging in that direction.
    return current->index >= 1 ? getPageAtIndex(current->index - 1) : nullptr;
}

std::shared_ptr<ui::ViewController> MySlideShowViewController::viewControllerAfterViewController(ui::PageViewController&,
                                                                                                ui::ViewController& page) {
    auto* current = dynamic_cast<MySlideShowPageViewController*>(&page);
    if (!current) return nullptr;
    updatePageIndex(current->index);
    // The size is made signed before the subtraction, so an empty list gives -1 instead of
    // wrapping round. With five pictures, index 4 fails 4 < 4 and ends the paging.
    return current->index < std::int64_t(objectsToShow_.size()) - 1 ? getPageAtIndex(current->index + 1) : nullptr;
}

int MySlideShowViewController::presentationCountForPageViewController(ui::PageViewController&) {
    pf::logLine("presentationCountForPageViewController");
    // A count of zero asks for no page dots; the navigation bar counter shows the position
    // instead.
    return 0;
}

// Unwinds the whole navigation stack to its root, whereas goBack names just this screen to be
// popped. Outside a navigation controller neither does anything.
void MySlideShowViewController::close() {
    if (auto* nav = navigationController()) nav->popToRootViewControllerAnimated(true);
}

void MySlideShowViewController::goBack() {
    if (auto* nav = navigationController()) nav->popScreen(*this, true);
}

// MARK: - Carousel

MySlideShowCarouselViewController::MySlideShowCarouselViewController(std::string title, std::vector<ui::Image> images)
    : title_(std::move(title)), objectsToShow_(std::move(images)) {}

void MySlideShowCarouselViewController::loadView() {
    auto root = std::make_shared<ui::View>();
    root->setBackgroundColor(ui::Color::whiteColor());
    myCarousel_ = std::make_shared<ui::CarouselView>();
    myCarousel_->setAccessibilityIdentifier("myCarousel");
    myCarousel_->setAutoresizingMask(~0u);
    root->addSubview(myCarousel_);
    setView(root);
}

void MySlideShowCarouselViewController::viewDidLoad() {
    // The centred item faces the viewer, its neighbours stand turned in perspective.
    myCarousel_->setType(ui::CarouselType::CoverFlow);
    myCarousel_->setFrame(view()->bounds());
    myCarousel_->setDataSource(this);
    myCarousel_->setDelegate(this);
    // Comes last because loading needs the data source, and the item views take their size from
    // the carousel's frame.
    myCarousel_->reloadData();
}

void MySlideShowCarouselViewController::viewWillAppear(bool) {
    myCarousel_->setHidden(false);
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(false, false);
}

// Hides the carousel while the screen is away; viewWillAppear shows it again, so the two must stay
// paired.
void MySlideShowCarouselViewController::viewWillDisappear(bool) {
    myCarousel_->setHidden(true);
}

std::shared_ptr<ui::View> MySlideShowCarouselViewController::viewForItemAtIndex(ui::CarouselView& carousel, int index,
                                                                              std::shared_ptr<ui::View>) {
    auto f = carousel.frame();
    // A 400x500 carousel gives items of 300x400.
    ui::Rect frame(0, 0, 0.75 * f.size.width, 0.8 * f.size.height);
    // The carousel asks again at every layout: an item is made once per index and carousel size, so a new
    // view never starts another layout.
    if (!(itemsFor_ == f.size)) {
        items_.clear();
        itemsFor_ = f.size;
    }
    // The lookup adds an empty entry for a new index, and the reference lets the new view be
    // stored in it below. The recycled view offered by the carousel is ignored because the items
    // are kept here.
    auto& kept = items_[index];
    if (kept) return kept;
    auto item = std::make_shared<ui::View>(frame);
    kept = item;
    auto picture = std::make_shared<ui::ImageView>(
        ui::Rect(0, 0, std::floor(frame.size.width), std::floor(frame.size.height)), objectsToShow_.at(std::size_t(index)));
    picture->setContentMode(ui::ContentMode::ScaleAspectFit);
    item->addSubview(picture);
    return item;
}

double MySlideShowCarouselViewController::valueForOption(ui::CarouselView&, ui::CarouselOption option, double value) {
    // Only the spacing is replaced, by 0.4; every other option keeps the value the carousel
    // proposed.
    if (option != ui::CarouselOption::Spacing) return value;
    pf::logLine("Spacing " + std::to_string(value) + " default value");
    return 0.4;
}

void MySlideShowCarouselViewController::carouselDidSelectItemAtIndex(ui::CarouselView& carousel, int) {
    // Uses the carousel's current item rather than the index passed in. The range check covers an
    // empty list or a negative index, for which nothing opens.
    int current = carousel.currentItemIndex();
    if (current >= 0 && std::size_t(current) < objectsToShow_.size()) showInViewer(*this, objectsToShow_[current]);
}
