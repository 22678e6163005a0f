// Flag images of the regions nodes most often exit in.
import gb from "./flags/gb.svg";
import hk from "./flags/hk.svg";
import jp from "./flags/jp.svg";
import kr from "./flags/kr.svg";
import sg from "./flags/sg.svg";
import tw from "./flags/tw.svg";
import us from "./flags/us.svg";

const FLAGS: Record<string, string> = { GB: gb, HK: hk, JP: jp, KR: kr, SG: sg, TW: tw, US: us };

export function flagOf(country: string | undefined): string | undefined {
  return country ? FLAGS[country.toUpperCase()] : undefined;
}
