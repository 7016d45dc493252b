#pragma once
// The main function of a window test: the program's application object (its
// event filter and error handling), then Qt Test's run of the test class.
// What the program remembers between starts goes to a folder of the test's
// own, so that no run sees another's (or the user's) settings.
#include "mainwindow/application.h"

#include <QTemporaryDir>
#include <QtTest>

#define PSI_GUI_TEST_MAIN(TestClass)                                                                          \
    int main(int argc, char** argv)                                                                           \
    {                                                                                                         \
        QTemporaryDir settings;                                                                               \
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));                                       \
        psi::prepareApplication();                                                                            \
        psi::PsiApplication app(argc, argv);                                                                  \
        TestClass test;                                                                                       \
        return QTest::qExec(&test, argc, argv);                                                               \
    }
