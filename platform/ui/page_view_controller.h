#pragma once
// Pages of view controllers, one on screen at a time, turned by a swipe (or by
// code). The data source gives the page before and after a page; the delegate
// hears of every finished turn.
#include <memory>
#include <vector>

#include "platform/ui/view_controller.h"

namespace ui {

class PageViewController;
class SwipeGestureRecognizer;

enum class PageViewNavigationDirection { Forward, Reverse };
enum class PageViewTransitionStyle { PageCurl, Scroll };

class PageViewControllerDataSource {
public:
    virtual ~PageViewControllerDataSource() = default;
    virtual std::shared_ptr<ViewController> viewControllerBeforeViewController(PageViewController& pages, ViewController& page) = 0;
    virtual std::shared_ptr<ViewController> viewControllerAfterViewController(PageViewController& pages, ViewController& page) = 0;
    // For a page indicator; -1 when the data source does not say.
    virtual int presentationIndexForPageViewController(PageViewController& pages) { return -1; }
};

class PageViewControllerDelegate {
public:
    virtual ~PageViewControllerDelegate() = default;
    virtual void didFinishAnimating(PageViewController& pages, bool finished,
                                    const std::vector<std::shared_ptr<ViewController>>& previousViewControllers,
                                    bool transitionCompleted) {}
};

class PageViewController : public ViewController {
public:
    explicit PageViewController(PageViewTransitionStyle style = PageViewTransitionStyle::Scroll);

    void setDataSource(PageViewControllerDataSource* dataSource) { dataSource_ = dataSource; }  // not owned
    void setDelegate(PageViewControllerDelegate* delegate) { delegate_ = delegate; }        // not owned
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return pages_; }
    // Shows the first of the controllers; the completion runs when it is on screen.
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, PageViewNavigationDirection direction,
                            bool animated, std::function<void(bool)> completion = {});
    // Turns to the next or previous page from the data source; false at an end.
    bool turnPage(PageViewNavigationDirection direction);

    void viewDidLoad() override;

private:
    void show(std::shared_ptr<ViewController> page, PageViewNavigationDirection direction, bool animated);

    PageViewTransitionStyle style_;
    PageViewControllerDataSource* dataSource_ = nullptr;
    PageViewControllerDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> pages_;
    std::shared_ptr<SwipeGestureRecognizer> swipe_;
};

}  // namespace ui
