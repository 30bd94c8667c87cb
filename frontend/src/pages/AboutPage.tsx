// The About page: name and version, a description, two facts and the legal links. The
// version is the one the shell reports, the application description's: the same front
// end is built into programs of other versions, and an update replaces the program. When
// the shell cannot tell, the page shows the version this front end was built with.
import { ExternalLink, FileText, Mic } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, webviewLog } from "../services/commands";
import { appVersion, openExternal } from "../services/platform";
import { Button } from "../ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { PermissionResult } from "./PermissionsPage";

const VENDOR_SITE = "https://norvalstead.com";

/** The version of the program this front end was built for (package.json's, which the build checks against the program's). */
export const BUILT_IN_VERSION = __QUILM_VERSION__;

/** What the page says when the desktop could not open a link (no browser set up for web addresses, for one). */
export function linkFailureText(url: string, error: unknown): string {
  return `Couldn't open the link: ${errorText(error)}. Its address is ${url}`;
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <p className="text-sm font-medium text-foreground">{label}</p>
      <p className="text-sm text-foreground-muted">{value}</p>
    </div>
  );
}

function LinkButton({ label, path, onOpen }: { label: string; path: string; onOpen(url: string): void }) {
  return (
    <Button variant="ghost" className="w-full justify-start" onClick={() => onOpen(VENDOR_SITE + path)}>
      <FileText className="mr-2 h-4 w-4" aria-hidden="true" />
      {label}
      <ExternalLink className="ml-auto h-4 w-4" aria-hidden="true" />
    </Button>
  );
}

export function AboutPage() {
  const [version, setVersion] = useState("");
  const [linkFailure, setLinkFailure] = useState<string>();
  const failureBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let mounted = true;
    appVersion()
      .then((v) => mounted && setVersion(v))
      .catch((error) => {
        console.error("Failed to read the version:", error);
        if (mounted) setVersion(BUILT_IN_VERSION);
      });
    return () => {
      mounted = false;
    };
  }, []);

  // The message lies below the links, under the fold of a small window: it comes into view.
  useEffect(() => {
    if (linkFailure) failureBox.current?.scrollIntoView({ block: "nearest" });
  }, [linkFailure]);

  const openLink = (url: string) => {
    setLinkFailure(undefined);
    openExternal(url).catch((error) => {
      console.error("Failed to open link:", error);
      webviewLog.warn(`[About] Failed to open link ${url}: ${errorText(error)}`);
      setLinkFailure(linkFailureText(url, error));
    });
  };

  return (
    <div className="space-y-6">
      <div>
        <h1 className="text-2xl font-semibold text-foreground">About</h1>
        <p className="text-sm text-foreground-muted">Information about Quilm</p>
      </div>
      <Card>
        <CardHeader>
          <CardTitle>Quilm</CardTitle>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="flex items-center gap-4">
            <div className="flex h-16 w-16 items-center justify-center rounded-xl bg-primary/10">
              <Mic className="h-8 w-8 text-primary" strokeWidth={2} aria-hidden="true" />
            </div>
            <div>
              <h2 className="text-lg font-semibold text-foreground">Quilm</h2>
              <p className="text-sm text-foreground-muted">Version {version}</p>
            </div>
          </div>
          <p className="text-sm text-foreground-secondary">
            Quilm is a fast, private audio transcription app that runs entirely on your device. Powered by Whisper AI,
            it provides accurate transcriptions without sending your audio to the cloud.
          </p>
          <div className="grid grid-cols-2 gap-4 pt-4 border-t border-border">
            <Fact label="Platform" value={navigator.platform} />
            <Fact label="Whisper Model" value="tiny.en (quantized)" />
          </div>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Links</CardTitle>
        </CardHeader>
        <CardContent className="space-y-2">
          <LinkButton label="Privacy Policy" path="/privacy" onOpen={openLink} />
          <LinkButton label="Terms of Service" path="/terms" onOpen={openLink} />
          {linkFailure && (
            <div ref={failureBox}>
              <PermissionResult result={{ tone: "error", message: linkFailure }} />
            </div>
          )}
        </CardContent>
      </Card>
      <p className="text-center text-sm text-foreground-muted">Made with love for privacy-conscious users</p>
    </div>
  );
}
