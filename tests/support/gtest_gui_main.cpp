// Test main for the drawing tests: text needs a QGuiApplication (fonts), which
// is created only when tests actually run, so that listing the tests works
// without a display platform.
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <memory>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QGuiApplication> app;
    if (!::testing::GTEST_FLAG(list_tests))
        app = std::make_unique<QGuiApplication>(argc, argv);
    return RUN_ALL_TESTS();
}
