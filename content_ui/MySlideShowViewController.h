/*
 * Declares two view controllers that present a title and a list of pictures in different ways. The
 * paged one is data source and delegate of a page view controller and hands out a page controller
 * per index; a page holds a shared pointer back to the slide show given to its constructor. The
 * carousel one answers a carousel view's questions about count, item views and options, and keeps
 * item views by index. Both take their pictures by value, so a later change to the host's list
 * does not reach them.
 */
#pragma once
// Two self-contained slide shows of pictures that a host pushes: a paged one (a page per picture, zoomable,
// the counter "i/n" in the navigation bar) and a carousel. Both open a tapped picture in the picture
// viewer. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/carousel_view.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/page_view_controller.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/view_controller.h"

// The page class below holds a shared pointer to the slide show, which is defined after it; an
// incomplete type is enough for that.
class MySlideShowViewController;

class MySlideShowPageViewController : public ui::ViewController, public ui::ScrollViewDelegate {
public:
    MySlideShowPageViewController(ui::Image image, std::shared_ptr<MySlideShowViewController> pageController);
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewWillLayoutSubviews() override;
    // Gives null until imageView_ is set, whereas scrollView() and imageView() dereference their
    // pointers and must not be called before then.
    ui::View* viewForZoomingInScrollView(ui::ScrollView&) override { return imageView_.get(); }
    void backButtonPressed();
    void buttonClicked();

    std::int64_t index = 0;
    std::int64_t totalPages = 0;
    ui::ScrollView& scrollView() { return *scrollView_; }
    ui::ImageView& imageView() { return *imageView_; }

private:
    ui::Image image_;
    // An owning pointer: the slide show stays alive as long as a page still holds it.
    std::shared_ptr<MySlideShowViewController> myPageViewController_;
    std::shared_ptr<ui::ScrollView> scrollView_;
    std::shared_ptr<ui::ImageView> imageView_;
};

class MySlideShowViewController : public ui::ViewController,
                                  public ui::PageViewControllerDataSource,
                                  public ui::PageViewControllerDelegate {
public:
    MySlideShowViewController(std::string title, std::vector<ui::Image> images);
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    std::shared_ptr<MySlideShowPageViewController> getPageAtIndex(std::int64_t index);
    void updatePageIndex(std::int64_t index);
    void close();
    void goBack();

    std::shared_ptr<ui::ViewController> viewControllerBeforeViewController(ui::PageViewController&, ui::ViewController& page) override;
    std::shared_ptr<ui::ViewController> viewControllerAfterViewController(ui::PageViewController&, ui::ViewController& page) override;
    // Reports 0 whatever page is on screen; the tracked position is the one currentPageIndex()
    // returns.
    int presentationIndexForPageViewController(ui::PageViewController&) override { return 0; }
    int presentationCountForPageViewController(ui::PageViewController&);

    std::uint64_t currentPageIndex() const { return currentPageIndex_; }
    // Returns the member itself, not a copy, so the reference must not be kept beyond this
    // controller's life.
    const std::vector<ui::Image>& objectsToShow() const { return objectsToShow_; }
    ui::PageViewController& pageController() { return *pageController_; }
    // The counter shown at the right of the navigation bar ("" before the first page).
    std::string counterText() const;

private:
    std::string title_;
    std::vector<ui::Image> objectsToShow_;
    std::uint64_t currentPageIndex_ = 0;
    std::shared_ptr<ui::PageViewController> pageController_;
    std::shared_ptr<ui::View> pageView_;
};

class MySlideShowCarouselViewController : public ui::ViewController,
                                          public ui::CarouselDataSource,
                                          public ui::CarouselDelegate {
public:
    MySlideShowCarouselViewController(std::string title, std::vector<ui::Image> images);
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // The count comes straight from the list, so no pictures means no items, and valid indexes run
    // from 0 to the count minus one.
    int numberOfItemsInCarousel(ui::CarouselView&) override { return int(objectsToShow_.size()); }
    std::shared_ptr<ui::View> viewForItemAtIndex(ui::CarouselView& carousel, int index, std::shared_ptr<ui::View>) override;
    double valueForOption(ui::CarouselView& carousel, ui::CarouselOption option, double value) override;
    void carouselDidSelectItemAtIndex(ui::CarouselView& carousel, int index) override;

    ui::CarouselView& myCarousel() { return *myCarousel_; }

private:
    std::string title_;
    std::vector<ui::Image> objectsToShow_;
    std::shared_ptr<ui::CarouselView> myCarousel_;
    // Keyed by item index, so an index has at most one view here, kept alive while its entry
    // stays.
    std::map<int, std::shared_ptr<ui::View>> items_;
    ui::Size itemsFor_;
};
