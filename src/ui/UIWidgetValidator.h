#pragma once

#include <QObject>

#include <memory>

class UIIUserInput;
class UIIValidator;

// Checks an input's value when a change is finished and puts a corrected value in its place, with
// an error tip that says why.
class UIWidgetValidator : public QObject
{
    Q_OBJECT

public:
    UIWidgetValidator(UIIUserInput* input, std::shared_ptr<UIIValidator> validator,
                      QObject* parent = nullptr);

    UIIValidator* validator() const { return m_pValidator.get(); }

public slots:
    void validateWidget();

private:
    UIIUserInput* m_pInput;
    std::shared_ptr<UIIValidator> m_pValidator;
    // Setting the corrected value finishes a change again; that one is not checked, so a
    // validator whose correction it rejects itself cannot recurse without end.
    bool m_correcting = false;
};
