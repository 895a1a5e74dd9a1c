#include "content_ui/MyContentTabRoots.h"

#include "content_ui/MyPostFeeds.h"
#include "content_ui/MySectionsViewController.h"
#include "content_ui/MySponsorViewController.h"

std::shared_ptr<ui::ViewController> makeContentTabRoot(int destination) {
    switch (destination) {
        case 0:
            return std::make_shared<MyNewsViewController>();
        case 1:
            return std::make_shared<MySectionsViewController>();
        case 4:
            return std::make_shared<MySponsorViewController>();
        default:
            return nullptr;
    }
}
