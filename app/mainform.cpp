#include "mainform.h"

#include "errors.h"
#include "forms.h"
#include "model.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>

TMainForm::TMainForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Main Form"));
    // Design: client area 545 x 269 at (192, 107).
    move(192, 107);
    resize(545, 269);
    setFont(psi::designFont());

    // Declaration order is the tab order: "Close" first, so it has the
    // keyboard focus when the window opens.
    CloseButton = new QPushButton(QStringLiteral("Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(304, 136, 75, 25);
    GOButton = new QPushButton(QStringLiteral("GO"), this);
    GOButton->setObjectName(QStringLiteral("GOButton"));
    GOButton->setGeometry(144, 136, 75, 25);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(56, 24, 433, 89);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabOrder(CloseButton, GOButton);
    setTabOrder(GOButton, Memo1);
    psi::setUpFormButton(CloseButton);
    psi::setUpFormButton(GOButton);

    connect(CloseButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { CloseButtonClick(); }); });
    connect(GOButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { GOButtonClick(); }); });
}

// The experiment window goes before the engines it refers to.
TMainForm::~TMainForm()
{
    FPresent.reset();
}

void TMainForm::setPresentSetup(std::function<void(TFPresent&)> setup)
{
    presentSetup_ = std::move(setup);
}

void TMainForm::setClock(const psi::Clock* clock)
{
    clock_ = clock ? clock : &steadyClock_;
}

QString TMainForm::creditLine()
{
    return QStringLiteral("Psi3Cat: line-length discrimination with a Bayesian adaptive method");
}

bool TMainForm::event(QEvent* e)
{
    const bool handled = QWidget::event(e);
    if (e->type() == QEvent::WindowActivate && psi::focusEntersForm(this))
        psi::guarded([this] { FormActivate(); });
    return handled;
}

void TMainForm::closeEvent(QCloseEvent* e)
{
    QWidget::closeEvent(e);
    // The main window's closing ends the program, whatever else is open.
    if (e->isAccepted())
        QCoreApplication::quit();
}

void TMainForm::FormActivate()
{
    setWindowTitle(creditLine());
    Memo1->clear();
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("After you click the GO Button, calculation of probabilities will start."));
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("Please wait, until the calculation ends."));
}

void TMainForm::GOButtonClick()
{
    GOButton->setEnabled(false);
    psi::PreparePFPsi([this](const std::string& line) {
        Memo1->appendPlainText(QString::fromStdString(line));
        // The thread stays busy: show each line as it comes.
        Memo1->repaint();
    });
    Psi1 = std::make_unique<psi::TPsi>();
    Psi2 = std::make_unique<psi::TPsi>();
    FPresent = std::make_unique<TFPresent>(*Psi1, *Psi2, *clock_);
    connect(FPresent.get(), &TFPresent::closeRequested, this, &QWidget::close);
    if (presentSetup_)
        presentSetup_(*FPresent);
    FPresent->show();
    // Without a window manager nothing would give the new window the focus.
    FPresent->activateWindow();
}

void TMainForm::CloseButtonClick()
{
    // The experiment window goes first, so none of its events can reach the
    // engines once they are freed.
    FPresent.reset();
    Psi1.reset();
    Psi2.reset();
    close();
}
