import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { MainLayout } from "./layouts/MainLayout";
import { SettingsLayout } from "./layouts/SettingsLayout";
import { AboutPage } from "./pages/AboutPage";
import { AppearancePage } from "./pages/AppearancePage";
import { ApplicationPage } from "./pages/ApplicationPage";
import { HistoryPage } from "./pages/history/HistoryPage";
import { KeyboardPage } from "./pages/KeyboardPage";
import { PermissionsPage } from "./pages/PermissionsPage";
import { RecordButtonWindow } from "./pages/RecordButtonWindow";
import { readOnboardingFlag } from "./services/micPermission";
import { ThemeProvider } from "./theme/ThemeProvider";

function OnboardingRedirect() {
  return <Navigate to={readOnboardingFlag() ? "/history" : "/settings/permissions"} replace />;
}

export function FrontendRoot() {
  return (
    <ThemeProvider defaultMode="system" storageKey="quilm-theme">
      <BrowserRouter>
        <Routes>
          <Route path="/" element={<MainLayout />}>
            <Route index element={<OnboardingRedirect />} />
            <Route path="history" element={<HistoryPage />} />
            <Route path="settings" element={<SettingsLayout />}>
              <Route index element={<Navigate to="application" replace />} />
              <Route path="application" element={<ApplicationPage />} />
              <Route path="appearance" element={<AppearancePage />} />
              <Route path="keyboard" element={<KeyboardPage />} />
              <Route path="permissions" element={<PermissionsPage />} />
              <Route path="about" element={<AboutPage />} />
            </Route>
          </Route>
          <Route path="/record-button" element={<RecordButtonWindow />} />
        </Routes>
      </BrowserRouter>
    </ThemeProvider>
  );
}
