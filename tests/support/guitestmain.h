#pragma once
// The main function of a window test: the program's application object (its
// event filter and error handling), then Qt Test's run of the test class.
#include "app/application.h"

#include <QtTest>

#define PSI_GUI_TEST_MAIN(TestClass)                                                                          \
    int main(int argc, char** argv)                                                                           \
    {                                                                                                         \
        psi::prepareApplication();                                                                            \
        psi::PsiApplication app(argc, argv);                                                                  \
        TestClass test;                                                                                       \
        return QTest::qExec(&test, argc, argv);                                                               \
    }
