/*
 * Builds the checked table of a cipher: an alphabet, its keys and, for each of these lines, an
 * index from byte to position. The lines come from the file the environment names or from the
 * constants here, and both ways end in MakeKeymap, the one place where the rules are enforced. It
 * gives either a full table or an error text, to which the loading functions add where the table
 * came from. BuiltinKeymap shares one constant copy, made at first use, while LoadKeymap builds a
 * new table at each call.
 */
#include "configs/keymap.hpp"

#include "base/abort.hpp"
#include "base/dotenv.hpp"

namespace configs {

// 26 capitals, 26 small letters, 10 digits, the space and 26 punctuation
// marks. The quote, the backslash, "<", ">", "`" and the claim separator "|"
// are left out.
const std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !#$%&'()*+,-./:;=?@[]^_{}~";

// Fixed permutations of the alphabet (drawn once from a seeded shuffle).
// Changing any of them breaks every token issued before.
const std::array<std::string_view, kKeyCount> kKeys = {
    "x %D(]A#B7{*Mri.':vktogO^hNaRLn,WqQ6U![SX$ebzI/jl=0KcJTf5?dm9YVGu@_14C8~}Pp+&Fw2HsZ3y;-)E",
    "{]^}g/Vw&G52Rlh~.Idn:!EcMsy*kfa#=FSt;@9iDm'jUe)X( WNOQK1pr,Az?_L-ZC[7u$qHv36TBPbJ+40Y8%xo",
    ":*f4Vt_c,w-[d;1'0mM}E(e&!g.laR#PIp^W$+6HUx7jXv{onZ]zCi5SOuTkG syYABrK@h3DQ)%=?J9Lb8N/~F2q",
    "QO9)x41ru.=hRFb7n0}vNp (P@TqKtesaYl%d^cZXHgMEmki,[_6~wU&'*J?GjB5fSoLV/{D2$:C]+A;Wy8#I3-z!",
    "kM1yuCa&n,4To^RNPVdmK@~!?7xg[Oi#EeJz2 DprSHh($)Xb-}w0A6cvsq;GI8'=/j*FQ+YlLZ_3UWt%:9]B{5.f",
    "O~l]+KUPfkWMZr#SYnsC%uVA^j0/J,&d9Xi2H:-E?'b${Q(L;[qwR@)}1B.ag53pxIo!4*=6z7tmFT v_y8NcDGhe",
    "[x/Vtb!Z~nD2R;=M 9HezwFEv0'olL$}3K#Q7c?mqT:5g^C*8_JdP6jrp+Ya.4(Ohuf@SI]Gi)UyN,kW-Bs%A{X1&",
    "'-b3ogwWsua6tqGJ)AzI2@ 7mf^Yd$nl&/RFUcy.~%!0eQP}T15?:#OBHpMh[,V;*_=9]+{jCED(k4XNxiZLKSv8r",
    "J)%bs/~]O{pAFP.B&ngi^M#duc!?S5G[wY@y-KL3mj2}Ce0H7I8Zx6DqrXk N:Qv9*T,aU1=zRl4Wtf+$V(_;ohE'",
    "EW*?3rY/GZ;Fl,hn]5xjv :%uO8[09-eKS=1#LTsb^.@oXQ!&ztDm'HBPJi_)72k6Nfap$MqUwV{4dgRA+(}y~IcC",
    "#1nb8u)5Mf/%i,}a_xCN4Y&~QP eqlXA9S.kp=tvoV$;{-DHswW6B3Z:d7L(F0!UI^gmr*GKzTy[cO+E'Jhj@2?]R",
    "'b;TBIf2l=Ny0.j:,K#vZ6)swxQ~[@hgXpnqA_$ /Pz-]F{1&%UVC7M?GO8LRDmYd*(kSicu^eW49+}5JoE!Hra3t",
    "XzEdVb-+qIR:0p;te!OaT.*H]G85n(y=,%QD$6kgS^NfP@LuC'}_c){1?YJ9xisUAF47~&hw W3/j#2vlBZro[mKM",
    "A,/mrdtyGaIoC0*U%+En7;xu)Qz6q@&#9MFWO[=}c^j{f12 _:$sw-3'~h]VlkNYepbLvJDPHXg5i84BK.T(ZS?!R",
    "EdY986o5qA&VcMkRv*eOr}:{!;_StH$x0g#b]IGh'Pj1CzF@Da+)Jf2lX~Wu.i[?UKBy7p=NT Qmn-,4%(/3Z^wsL",
    "%*]b&Jw.D0;'zm{[} @A7$kc,P:W#uiN9(-L1sE/SXTIlxjp=U?CqBH8teg3_h!~r4)Yn2vo6R^ZQ+MFVfyad5KGO",
    "CIV/w&G_:N^4(uLMp6TH07W].t9Se5QOonK2UYs)X@xm%[}yD~c;$glFkiv-fh?{+ 8*EzZ31RPrA#q!djbB=a',J",
    ";H?iK{]g&sM(NFOTw8+!A9, SRJ[rb.Zkp2Vay-:Yh1'I5mld4UG#X^)$*vutWjxB=cfD~P@L_}C3o6E/%q0Qn7ze",
    "0PuwKkL1S5Ji-bHh% esA_VR6?=43Co.a:!q9tTO(*E&7UG$Ir'nDd]z8jl[YfF+XWp@#v^BM~cg/ZNx})Qy{2m;,",
    "[N]BC,tJIzf7LpXer6c2-OYW=ax1:9s$5/0gn}wyQoVmE(KT%iS8jU{3?+!RMAdu~*bhZ'FD^vP#kq;_GHl@4. )&",
    "8DZ7_S?'kY6~Wr5.XldQm9vfOKHBez{/)N1@:yP ]psxE[+gJq^i0=4Uw3jMtc2(T-G,L}%a;#uIV&o$!bAn*RFhC",
    "[?uZs(OR^8$DE@Cv.hj{kbaS+PliFyog9B~zH!}X]JIxne0Y1Ut&#NKwp)3q;L_6:/cWG 'm*2rQf7%V5A,4d-T=M",
    "x0s7Smdo@ApgG~zTbL6R2E5]1tH#}UX9[JZ.hI{^uPWVfD;$,rn43yNv/Qj=_+i:F%qk)KMe a*l(B'CYc-?&O8w!",
    "Tpd9+cZ.l6gew]jB_PH=F!zf{LV'-sQh,uy?t$KoWXU2IN}Y5(:~4*Rk;irD)S[E/b nq1%MCvAa#O@m73&^0JxG8",
    ".l+uLj*=Nz$1i)yw8x2cA@VMm7!n#0gR%PQrvO6ksToZ~]tHWFSY(^KCU qI'&h9?_/ED3d{af5B-4p:bJX,;[G}e",
    "5RHO/)dB(STKfCEuh4rW}X%~nmv-Fa3VP!;$'oNj#0 MGz]gD_q68+1?*Q@e,.UYlkIi9:b[7p=tx{c^yL2&wsJZA",
    ".5!p,P0ZS[/-*Xj ChROD6_l$eNW?:#{Y1cVAsB;+%t')o&~H9Iy(E3uFTJ=nvd@2agK}irbm4]UL8Qq^zwGfx7Mk",
    "HXtoa#bNg=k%*G@Dmh 2d9j4x6I(1peWq:QZsL08M$KS+C-Ju{n]5AY_w!Bvr3lU};F~cPR[7,TizO&yf/.E'?V^)",
    "xsw-+_P%kt0)D5R 7O1G8UMBp^~'Z?&*VdF2LngK#m@e!,QaI:]6.{rih=Eju9WcTlbzXyNv};fJo3SYC$A/4(q[H",
    "Q[N7y'o&;MYsj}UcDfV(wJXZPxa6nl*9IOS~ep]u$g?H%Gq4)m^=#LEF.kbt@WKdCz-B1 !3,R0r+i5:2_T8vhA{/",
    "u%UD2c/zPfg,I=kYXV8~w6!AR)('ySv5KmC&OhLbT7j:@9l1idNQJ$a-;3oFG{4Z pHq}?enrWx_.]0B*M^+[Es#t",
    "ild#(r.ZgUxRy72-o8}T:pn@m'$=;vN%&5[s]+0)HK1Iw{P~^hWE 4AuV?,jC3BJMLbeX*GtkDQf69_qOFz/acS!Y",
    "x5-G)+h?m}if=DKucY1s6'![/EJ,goPBp9e$lLwSNnd]&qIAZO*;7Hk@F2j_(0#tC:8VbRUa^T43{Q.vzW~rM y%X",
    "e=?K5M2/7VG%So@f)8+41{.(ZxmiP^u~a'A:#YIlTnrz0}6DvbRQHsF_UJ$X[,q*yN3Cdtkhw]cW&Lg-p9OE!Bj; ",
    "qJKI2+fi!${=Y'XaeluWsDOR~M7ynrH*#g;F6wmSxNj:-9)k_Z5t?bdvph@8}&3PE4LB1Q%^o]V cU,AG[z/(CT0.",
    "[w4P=,_Xeb@!ax+}E6Unpq&lG;3h'jtvdz(DCB-0r2%LFi$ #]Vk7yMY/?Ro~fOZ8W59*sS.Ku)^cN1:TIQm{HgAJ",
    ";.'7UX#gVq$1,t8MTwvp~!B3bdNrYCuZ{yP*]J}K^=sl9SEI-2/h?:L4n+&f_D cQiW)@x[GA%0Roka6Oezmj(FH5",
    "(G@:a-7k[ub;^#yJo%'CLgr1vs d}wOq&QW+RF{4TB5~!YlH36I2phnDe89Sx?0X/V])*_,UjMZEift.KzP=$cNmA",
    "-x+q} 6VmW^[GI_=kN;#se7hb)aC03*SZRLH{,/~%OoQ9dD.u(&XEJfg!$PwBrl:8YMc5p2iv@FA?jKn'14Utz]yT",
    "1k{LnCu*BMZ.(,W4Sv'!jGQ%yx+s0:fN$J[mzw]b9VcH_/E3Ao~Xr&)6;D}a=?Yl8PKiF ^hdg72e#p5OTR@tI-Uq",
    "0MozF4p~.bJSRhtq][&jf7g+d%;GQ2#ukiTyC6D/)a^N_,m*?@9O{:r}e'I1wEHK(8$WUL=5PxBc-! 3svXZVlYnA",
    "MLg V#bGhm0f(peCKD?Wk}jd&9/4I!)B_3raQXls2+P~AOH5v=wo.E@TU{Jz^,6-1[*7uNFYqnZ%]yRi8cSx:';t$",
    "j:s+}qO/Fa1ySZA(^=6rLzfPtX24V @nvd~b%p3H]UBY.u$Kcm,_7N;lxe9*oMWTkg8'&#[GD-EJw{0CIRih)Q?5!",
    "b[:XK;J$4{VQDO%sAUM.#'tH^qeBYvximl_ERypL&PaT 8C(nG~}!W3-S*=hF/?@Z92,wNIokj6d]u1z05c)rfg7+",
    "v~qD,YupHV7M%L1T:Jd5$+GRwObx8'i*yrm6a!I EN[;_}Bz.)A&gQf{hK3/j?Z=XsW^-o(n2#9Ste40PUC@]clkF",
    "t=[f7}*FZB]r{5/I%X^?sW1T.+#C2KH:q-yJD &RkNQ'iP,m$A;bxESV_4a(3~)6uYc9o08evhLlgMGO@jzUnp!wd",
    "1qSORTnpAX!=YG@&z?-3wM)jE{xV;v'y0Fi(Z$#8cktD^f +lP[e:5m]rH/sagI.,UK6WLNQ42~o*C79JubBh_d}%",
    "']vL9!/QB;c&k{ m1uP,f$NR3q=#}2Ct6D_r(E%XU~Wo*pd)V-^8[s?7FjKih4+S@0Jn:.zGgbMIaeOwY5HTZlxAy",
    "X^HVOr3Sk~[Wx4yG2cdme @tP)AvoslL6;J1'/E(5uTwN%Q#!8YF0?]qf,-M=_$in{K9IR}ZhpjBUag+DCzb:&.*7",
    "nE2_r=ZksB^9}lA/?f),~ce:jQF7%0-@.+3W(yX;hb!VD8mJSzg]O4*NId#HKP MTtC1a'Y&LUwip5RuovxG{[6q$",
    "_crsn'W1(%N.-YX?C8U9Dh=3QkOSm 5a*#^gd$KFPi/fZL!)7o+v:ReH]Gwxl[I4;{Bty~}@AJjV0&,Mz2p6ubETq",
    "?tw;3mBIK5T{Z0'*l+FWxhHVeoE]2Cy/.LQ9%z-X,r_pnO&)^Ns[R4dD8Y!v=iacb$g~#:j1UG @}(qkMS7JuPA6f",
    "b}@C^2{(sZjBV8:-&znXig#a7q4u ?W!Hd;v$rEKR/LoA1D%MT=fy+[YU,5GSm9NwcphJ*I]63Fx0kt.~e)l'QOP_",
    "F@5cfsd_[Y^/MH Vw0EoQDU2K}jJz~].$(-Cv,:+?'SWLp*mNTq;nk6OZh13#{gAybr4l!%Gu8X9)x7a=ePiB&RIt",
    "a&R^2{}QmYCwskxGNEo%ieTj(S$!W@+:K_9#HvXAp?1-;MhVF/45n[)JdB'30.fuDOU yZIt]zrb6qPl=7L*cg8,~",
    "s UhE~wZy70{He92;ln*up6=a^g+Ix8%R]Qqfv.&:[JKtY?Ar4bB5DSo-Xm_P1OG)CW(T$cVdz!kF'#M/@Li3jN,}",
    "6zw3ePb)}YVlh^GTvNgME-/*Un.j4'72S+qpsc[(9;_Wd:OI{$X]f&x~@#BCra8ytAiuZ LmD!5=kR?0H%,FJQ1Ko",
    "O&){k%[X8_H,u$q/P^+S(@jNWy2v7ZYa!gwD0VJT#}QdrbG1~zLi3x=B9h4M5I;pflAse]'6-o:mEcFKU?*Rtn .C",
    "4lK9h?{dO-t)sg'yHWjQB53&_b}NY+:ku@acexvZ2LJ!znIp7TCiwF,0A*.M=Pm8r~U(G[RE1 Sf$o^q%#X6DV/;]",
    "m9D'=F!yO;~%Bf{)iM[N$3?-dCsqa4+^Pg&hE2c,U_b8@Kp(SvI]}G:A5rw#HYt.Vx7jX*oQTkzJn/R6 ZL10Welu",
    "v65OTJrHj$ADUKxBo#+%!p:4buyX_Ms^{0;~='),E&YeC-29I(kP.?Fm8*f zqGQZdRaW/V3tgw]}[7lihSNn@cL1",
    "o^WQ&PGI=dLR,D)F!Zt3v4hfi{2Vj/Sa'TqM#[%J(+lXkOsx: 9nE-Bc6yue.8Ar_}m*?pN]5K7$0Hw;CbU@~Yz1g",
    "E?*M5j$dR+vS[=xcaBV3L(WNo&yglHnuZsh:/ T]}2YKz)8P%I#kJ~0r;-i7e1f6CUbqA.mG4Xp_@w{'^F,!O9tDQ",
    "*GS P&t%ZmpLqi7eKJ2(sMFd)OugBlY.E]Xw}n$a4R8_@ozQb93{V?Ih6:TU0c/v'Nr+,yk1x-^f#!;WA5=HjC[~D",
    "!H'U e,+5zC_%-Po^96N*/23iK7MZ.ynLDVRYO]~As;c1=}BI$#mfdk(bJxQF8:@S)wg[vr{a&pE?qtT0jX4ulWhG",
    "A;Ty8We.B*V-&IL{z~7=OuUp?'35G1anw,HqMhSCJkX}(Fl2o6xtR@E+$%PDf^KZ[4j_g90 Ncsbi)r#]YQ/!mvd:",
    "exy~AV'I0o-kf*XOB UqrtLRv49u.$Ma?^[pc/FlQi7H(jw68;P=CSE!1:z%]WT_2Kbs),{@+dN5JYZGD&hn3gm#}",
    "2T!&Oj D9z{dtI8UPbK[CRu.-*(}HW'Y#?_Ex]%)GF7XmnJ:+fy$iQ1Ma@65opwBcZ0/rN4,gl^A3q~=vhLVesSk;",
    "7NP^lG+VscyW1HokfqR@$~!T2{%)u_L/SI.:9nC;ge dXmYKb-hFvrA#Z6]?0Ei(t8U4*='&DOBp}az[jM3Q,xJ5w",
    "/ob7sMgU,]2N[L }1mK-*+@96'.BZ$%=#e~ECic^P3JFl)R_DuX4y{YVtWI!8&Aj:0rH?kGhad5xSnwOQf;vp(zTq",
    "pAH5fzud!h%tm#}g&vW1S,V7nN~{ib;6?Cjq3$:rB*a=xO[)I4eD9]T_K0@ycw^PL'YZkMR8(-UJEoFQ/s2.G +lX",
    "C7-t.H!d^u#ZXbATY_Vy$wK=+iJ}ePqg/z[l~S3{N,nWax5])kL4G9@R1fM2Q&Ec:mUB0*%8?vosFh;' D(6prjIO",
    "Y(AGqU!H5 c14W:Vask^hL/{)tK#OD.r3+ux}'N%ebf0X*FlgTQ~wZ,&Iy9B8$p2;_Rdj=Mm?nS7zE-]J6oiPC@[v",
    "xfpo68A47k?rY&HUn5FM9V1+s,T/j[XD=ul{iEC!~BGzOc 2hKP0N%Sqwy)JLm(#];v@g^eR.$:abI'}t3_Q-dZW*",
    "b)x+NMC7;$96@=IArY*o2FqV%4'8(HP3EuhnZOeQ1,Lst-K#0az^d[ gJyGv&l}R/D{_TkiSc~X:wf.j5U!]WBmp?",
    "NT&aAOJsrt-zf^VP;,0ywHBCqo1WUD}%R7b*+c_]?$F/Eg5kQL(vm MK9.[e32n:8l=uxZ'!6YS@#{GhIX4~)djip",
    "RI3~a&N+@HfJh8xMd*T)Z:w[OU!4cnK0A#-G%sB'9{qFv_EPm2r]X/(7e6Wz$gCo^pk?1Lb=;jlQ5S,y}V tDiuY.",
    "t;l$.2&-r5,)[6Pn03aQfU@INsEm(xJ_{ 4?LM!=R%qyjVK]}7Sd^X'/OD+e8pz1#W:u9Gbo*ZCBi~TkcFHhYgvAw",
    "$gBhIZ^JaMdCU(V4R;KuQLfzjr5wO6Hb,p?3W&ckmAs!8lGE[+e~SDitF=7:.]1qnoy_P NxY}%)/v{2-@T'*9X#0",
    "2=~V U$1%NwAqvn,._X*mi-LDh68^G?uKySz+o&PM@Y:E[Wr9eg4xBs/c]{R#F)k0;d}OfI'lTJbQpZCHa3tj(!75",
    "Sqb98Zok$3[_U.:,d(pa?Jvwj;^!Ty6uKcHY&eQF)rhxGf-'1l{VM5nP@+~}m0t]2E= s#N*DO/A4LIgR%iXBC7zW",
    "u{z ~CJF^-T.?}P_;&=[SWxh,ZeDkN#lUm/'7t$MBEXv)dAR%9fa6!431jGwi5]y*@pH:2sLrVb+oKOQIc(0gYnq8",
    "#1/ZkUHx0@?t'~)Pu^w{4W[.g;B]7q+vAG,RIh3$Ea9}*D_%rQ&YSpbNO-X52nsom(=e 68!CdyTJzKFfVcMijl:L",
    "+Nvm7.w$A6r]tEHc?eM;:,Li@SQRf4BpD'qdW&xV~=F/k*U}C_a9J5osO0Z!Yb({P^#lI[g%u 2zyXGK183h)-njT",
    "Wcjl%]2?0A=K(wO&76b;NGaxh~kPL94u ,-sE.!RI{FB1@3/8YoTrCSM_dze'[m)V}iU:vfQDXtHZn*q^g$J5+y#p",
    ";pF[s{aTX}!~Lu/Qhd&SrVq mnxP'OEM)%?KjA$Z]ck,5J#Di:.zU@Bb9W7w=vg614I+8YH-Rle3*_tf2^oGy(0NC",
    "lR]E~v7uGOmN(%{*J2#:VT!bIQdP6?.=Mr'n_F, shyeYW3UXpS;tD&@oZAw+Bfxic5/8gK^$kqLz})a[4H1-0Cj9",
    "6fZpn?~} SJ[)aWHsqg.Ph(k!'FyXRiQI&*Av_lcCtDTN1@L-,E+=9rdKj$GeMO]7%4;um^5x2Vwz0o{bB3/:U8Y#",
    "p5nONlbMY%)D!8Tk4dRfBrK?3z:&}ve^6U~/hi1otuP@,[7xy9c$a]=gQJ'GFE-Cm_sZL.q*+;X2Hj0I#S(VW{A w",
    ")^JXB'fWHI?3Uz+T-]M_u#w/npg(xsvA!.Far14oKLylN=CedY0i:6*%R,q8&@Qc$};{ EZV~tG5PObjSk7D[9hm2",
    "Q(FsUBDjL#T:K^h'gO+fqP?_=GzHbS6 m@u]*l!%{a8i&}wI~WVYZtny4k;pE[3/Rrcx-10XC25eodv$9AM.NJ7,)",
    "~/2e5Pi(4[3Jx&,bY_;!16'Mz.F:mLvDwN-GS]XVOWonlf0hQCAqpRHIr=tj@}g7#)9KdkU+{BE$%^8*sTacZyu? ",
    ")4bI0ox;tjWSe2AX[Ul^/d&Y3{zFvn:$sVZ.C9q8]5_- }M!gPi~EfmuGKJ(Tp6B=yL#hrRkHw1'D?QN%O@,+7*ac",
    "#VBMGe(}Q7_P5'aF1p8Su!T* Z4KbAxvUOIdX;Jf@HhNsw.2+D3ri%R&k:/YCtE9-nz,?o~jc0q)g6Lm=$W^]l{[y",
    "*MbO9[B0H23~i&1tns'85Ye+I{qz@DE7CS dTlR;6u/#LZ,JNUyF}Xg)Kx^WQc=hr!o]?%4V:f_.A-ja(Gpk$Pvwm",
    "G7CMd4U/YraX0fFh*VS?AJK(bHn5&NkixmsTW~_Qu}R93!qDgB;[e2'@oOZwlj{-^1#.6I+LEvy,$=P] c:%)p8tz",
    "j2L*E?et/KrNuq$Z;Q=f70n{Rs+FHa)yP3Tm#6SAXD:db_&9YiG%zW,'4kVh~5lJp^vMI@g8[wCU.-Ox(1 oc}]B!",
    "-87xe$CXcls)n;AI#O?VG*.L@FBmt{&g]0}qhKp%+/,JZ6QE2T1uDiUbS534kNoH_avP:=y[!r^~MwjzY(f'dR9 W",
    "!n(pgQ [;wrXo@2mPSB+.by7*O?RE9Tk-%sW4YI,N)VMa~ed}&0#hJG{ZL8fAqDH3jCxF=5u:v6tUK]ci/1$^z_'l",
    "=va!s{HY:+;kPEI^~]fM.K4dZ30RTLj/hl)W1qtr5_pD6y@x-,9*2u8QX[b&oV%#FGO( NSen$'gcCJwi}Um7zA?B",
    "gc$J5Yp[mOoM'x]hf-iZk%E?@6CIuS (XdGl.LUbNqH:Ry2^n7K*DjT9a3Pe,_)tV&A+srBQ8w~={};/zv4WF1#!0",
    "gEw}JqCYuPb4{_)/lU9eV+Xh@Av'!3d^jHt621-W80zrcBM&]GknZ*I;F5R?K%oTm:Lf$x=D~ O(7.N[SaQspi#,y",
    "'3:q{T9e.i;[1I=&LVQRoCchkU l)#/]faP4FMv}sYydXK^0_zEHn-S(%7?u*bw2Dm6B!@O+5AjprNG8Jg~ZW,xt$",
    "Il?~i@d07 VS[=^uM!v4%mB(c1{5eDGhPW}E,wnrZjUQ/_&A-x:y*tpzo+6#)'XFKsR;3HLY$8OTJ9qbakg2N]C.f",
    "y*?wl~:A0%g +u#nom(zKCiW;]3)kI^Qdj'D2h!9c[MpR1.P{av&}J=qExOY$F5NB,r-VU6SeTs/tZ@f8_GLH4X7b",
    "LT?(+QjRie[o3;msbh} A{t!P-qMwNBZYu69_%Vz:fn$8#vrC/ckKHDX=x@0)a17]~^G2O'U*4SypIdlgW5E&F,J.",
    "j;.I6gQDb{O8fxpXZsk%SPU?H}h~my!oFWze$1 (tTMu+7K5&'GCawE9qB420c^/[l*]LV#-@3YnrJ)d=ARiN:v,_",
    "f$mk~pK_bAy+?NDQ0}r{FSEsl1(cRu^7h68[w*HUx%CLOe]YiGqZPI3gn!WdJ2@#Moj9t);-'&V:.=zT,B54v/a X",
    "q~%'.eaNukHpb9Or)BW+{?U;5imX-o(wVtc:Pj6gQ3DJ/y,$]I4GzE[fv#F&!lCKT0n}s8@_*7AS1R2dLMhxZY=^ ",
    "E*C:9Q4Zvm%pk &^~yOW@LhuaX'JDw/01]);xlSMn#+TYbU(d=s,}t[7eoNVA8rz!F_c?.I{5Kqg-$6PGR2B3jifH",
    "4nY~+R08sPtJ,odep(D&A-hgK/2z_[3ZMW.] bB6jSy7#v9EacT:u*!NfG'$XFL=5{^;OwV1?}xHIC%lqQrUmik@)",
    "G_JXI6r'/M,k)R3[lo1#dQUfvxwWg}O]Y+$yB~Z?V&T2(sSbe7Dpu-{@K E5aFLhm%4=qH:A8P9j;.n^NtczC!0*i",
    "P/67Xv5o8s9x[eOr^*aJd}B(_n +'RMTSDYW%2u?;:IylGcF@~k-w.A$fqNVQ={0)HLzb#ZUiE!gK,jh4m1t]&3pC",
    "z(lW1S:m[Ur!EAuxIH@yp2#w9d)T/5J,DhF37Nn~viY%&at'P$Lc.4;ZK8b}=^C]{V ?kg*Qfjs6_oXB0e-Gq+RMO",
    "mzDIWuv)75piB;T]q.Ajn^{xVC:1H*}k_b+6r-Y'E@&%Ld 9OgfQ#FSM=PsN42KeXZJoR/3cUat0$(?![8~wyGhl,",
    "w52p-uH9!cO,JRCdn7Qgqyj'B%Gzh@W=r?^APUf]#v(*D$80alE;43o6YS _)tN.Zsb}LMXK+[T~ekIi1/Vx&{m:F",
    "t%Nn6ZG&cm_W$);,[#Rsf2Dqk4?YEU'HAJ:LbrF*VjTOozaihC-Q!Ku.xl@7]vPwX8^5Ie/ MS}139{d~0B+g(y=p",
    "y,U2+0QCcaKY69nWI58].isjVH=(d/O{R7fvlu?Zh:}xbz)wGM-kLpqBrDJ tTN%Sm_EF*^3@e~!#PA&$o'g[;X41",
    "!g/@,7KP8(FHw'Zdu9L;mN#ij50C&TEVMlBb+^4:AXrqe]h)-RQUcy6vSz_Y {tO*xIGW%kp?sf[~1}na=$oJD.23",
    "sn?tZy9{#e;CKV]3,~Xwg-k&QY^5+c'[mG8=z NHEPIbp_A:*)dSlj4qF0RJorhM.ODUBvu!@76W21TLx}%$fa/(i",
    "~Wu)l}Ckxq dX42{@RO*,IUKL/SNQ;1ebm3zZ[6M+YT#gD8^ycatw:s(0o&$H!5.'r7P_]nA9VEJip?vjBf-%hGF=",
    "W:}?K[XHe$54U2EC)qL^~]hT#!w*p3oZQPt @M(iuJx6'n/1mAs;Ba9FVI8G0kS&bO+,=DNz{-yv7r%d_.cRlYjgf",
    "xW+g7ed}^;*vU,T1uh'rj4yEHl]tXQ:CK2%GPs?kN6D98.$#O(J/iSw053z=)bp{f_FVRB~oM[cm&Lq!Z-I nAYa@",
    "7%E(QkorCzvG61wigunj'_~*?Xd!=9aYLfJ$U@qy:ls}KhOSp8RM/b5 e)m^;H{IF2-B3D+0#NW4]tcxTP&AVZ.,[",
    "H,7PB]V2$R&v#8eD'!ZU1k)zbfINgF.=r:hq3mjdC%EuY~Qx{5cMny4i*o0w}^WL-p9 T;@saG[tASlX_?K/O+6J(",
    "j6dc)x~:Xzf58 1W($%bU+n7/L_2-orTI{sKA]i^SEvNel4u[kHt;VmwaF@P&CJB}3QyGO*gMqZ?DY#R9p=h',.0!",
    "6^YM n_~ZmCQ%4qH?L$BeKz028[v*Ip3Tgf7&b;kri(sotySPw@:FU)u1W{Ad+-NDaX,VO5c!}h=.jxlGJ'9RE/#]",
    "4eJ6xSqt-:EK{]v5UBnu!GA28l^miOVgp@c(TN;b}03 &rQ$[o#hXdD)?7_y.s,Iw*z9+RHja/%'~kFfMLPC=ZW1Y",
    "l~YkJ]u46!{LrEUD[0#yX1-$7t9GSOA?Bi&ZC}xaHWj/2o3q'*mg.Qp8N^Pb@5MIf;=n_ :zwR,+Vcdsv(TKhFe)%",
    "+])~8r*Z40Rd!s[yP:Ffb?n,=Ku3 2xA#&@E%I$TWQO{7X9J5(_BkSim;UzN/htLD.vewjc-o1YMal}'6HgVGpqC^",
    "kwBQ,hCjVuTAg;6YDRzry1Ob?^c- no[$X/WJs{9@fIeE47~aP0.d)(K%:_mv*UH&FLtpx2i8qN]3!'S5+Z#l=GM}",
    "V,YUW68RE ~1?2.rG}_M;ekq!iO^-AJ]'+QPZ5=yoKTIfx@3c7/9[Lj:$p(waF4gX#v%&SBN{0Cul)ntdDszbhH*m",
    "^xI?wQK&A)pR%9StNP]_0a4+-5*}.Zj;DFvkO 8WgzTXEmy1oHfYUnJLC@/r(!dcM7$V=:BG,6eq#~u[hb3is{2'l",
    "D1I4P63^,;k.9entJM_Rd#*p2-AxoFS+ b'~{QBwq?7YvzGC0L]EHcW%=Tl$mX5hiy/Z[s@8gKVfUOr(j!a):uN}&",
    "eF}*czo ?B@kQ/g9)MA8UGxNv{l,r5LEX.;:Pu&1_h~sV-^+#7!aqZH]d0jW2Jfp%T6y(t3SwCiKOYn=4[IDmbR$'",
    "Qq4=a@R3dzEFf{kWLb~A?&1-esVYuZi^Jv! 5H8)+G9wryhT6cn',#o[ODI_$72KtM;(gNU/0:*pmlxC%BP.]SjX}",
    "!eH}l,P8f]3MV/9{A:rp_RLdWE)$@k1%~?C-otvN.+xzGam^6JQ*T0hq4B=nX(gb;iO'FwYIcDSUsu5jK&y#72 [Z",
    "/~n1{aHwr?y@MJ8)S0%2B.O z-7:h5Y!sl&(IvQp;uZ'_=bUcLR$Wmox6k^[DVe*qA}+,4FtfgKjGET]9Nid3XPC#",
    "9vbVuhZE )d/i0O%$B,LMX2(nJ5+xKeoCw{k7^Q8}6pm31T@tHFlYS;U4]z'sIWP[=.-D:Racjf~*#?!ArNG&yq_g",
    "q5ZauoI09eH}[wkmRhdD_]EU/;2xQtOjY6zngSP'r{8yWT +JsK*C-:i@Ff!.NX4~^cA=3p,$M1)G?lbv(&B#%VL7",
    "uI#YcAy[j2]{.6aZ?CU!,lE3i~LW4}nSNXo_% P8'm1fJv0-*Dqz)^sQKMOd;xF$t&T=9@5ergwBk+:p/bRh7(HGV",
    "d!}(ICPNfxlA^@9Mc_Ebh$p6':KBV5ng0FUHJ,&%+;DyvWa?ti)s-*jQ#m/7oLOrR31z~uZk{ 8TX]eYS.24qw[G=",
    "wf:T]4Mbv@AC0lrJ^(81/EeGWzNI*#ni%Vxcgh9P&$Z+YpoDt;{' Od~mkBq3RX[6)uH}_S,s5=y2L!?QU.ja-7FK",
    "0gHkx{b}AWy.jL1X/)'~67vF;VDT5RB4toe(M8K:9S*hd+uOGCw-3^N@_#&%nl=rYQ]Pi!pfEqUIzcm2, sJ$[aZ?",
    "bf'-eT~q2}pX&O.sV#koLj@$=HaB0u{8g^zctI?DJZ!xUlWE5N6)[RvniSd(37:CQPK;4y/1mh,*_G+%A]Fr9M Yw",
    "=.gY6)$MCLmqZ]{jOlsAWNIy!+RfFh%EbSo?H/(4u5XVT;[1UtaB2rv 9-@~k#^0D}ied',*KPpn8_QGJz7&x3cw:",
    "x;4!gIRVP#BL~_c%Y{N9d?y0-$6J/UWm^pAf)Ee*w+.lnsDz=O3jr215 ,bZHo7qM:vFGu(QT]t&CXK@Sa['8ih}k",
    "9AY1UeIBECPp,+X=Vh!@GfJi_z'MDL{Q6kwxFrl-;c7.tyaq2R4nKbNo v]H^T*}j#3m&%)Z[5s8g$?Od0SW/~u(:",
    "ckh^1Ab'5?zo&dqLjmgy3(9$:r#ns_tXN=P +QI4pw,)*RWH!a2SCTBG[vf%xMOE]l}7@6U/D{Y.F~uJ-K0;8VieZ",
    "[bX/3uRzEtyM:5vY&pl;F4OHcno7^B+?CA1.G'aQ)%9e@$ST#!xiVKhP-gjD2fr{d}6wmZsqUk]~0NL= ,8J*W(_I",
};

namespace {

// Covers the 32 ASCII punctuation marks: 15 from "!" to "/", 7 from ":" to "@", 6 from "[" to "`"
// and 4 from "{" to "~". The ranges are spelt out, so the locale has no say in them as it would in
// std::ispunct. The space is not among them; MakeKeymap counts it by itself.
bool is_punctuation(unsigned char b) {
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
         (b >= 0x7B && b <= 0x7E);
}

// Positions of each byte of `line`; nullopt when a byte repeats.
std::optional<std::array<std::int16_t, 256>> positions(std::string_view line) {
  std::array<std::int16_t, 256> pos;
  // -1 marks a byte that is not in the line, since 0 is a real position; this is why the slots are
  // signed. In the built-in alphabet "A" is at 0, "a" at 26, "0" at 52 and the space at 62, while
  // "|" stays at -1.
  pos.fill(-1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // char may be signed, and without the cast a byte such as 0xE9 would index at -23. The
    // position must fit 16 bits; MakeKeymap checks the line's length before each call.
    auto& slot = pos[static_cast<unsigned char>(line[i])];
    // A filled slot means the byte was met before: "ABA" stops at its third byte, where the slot
    // of "A" already holds 0. Without this check the later position would silently replace the
    // earlier one.
    if (slot >= 0) return std::nullopt;
    slot = static_cast<std::int16_t>(i);
  }
  return pos;
}

std::string byte_text(unsigned char b) {
  // Printable ASCII is shown in quotes and any other byte in hex, so control bytes from a file do
  // not reach the message raw. 0xE9 splits into 14 and 9 and reads "byte 0xe9"; 0x7F, the delete
  // character, falls on the hex side too.
  if (b >= 0x20 && b < 0x7F) return std::string("\"") + static_cast<char>(b) + "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// Sends the constants through the same checks as a file, so a slip made while editing kKeys or
// kAlphabet that breaks a rule comes back as an error, not as a table. Each call builds a fresh
// copy.
KeymapResult builtin() {
  std::vector<std::string_view> keys(kKeys.begin(), kKeys.end());
  auto built = MakeKeymap(kAlphabet, keys);
  // The prefix tells a fault in the program's own table from one in an operator's file.
  if (!built.keymap) built.error = "built-in cipher key table is invalid: " + built.error;
  return built;
}

}  // namespace

// Stops at the first fault, so the message names one cause even when there are more. On success
// keymap is set and error is empty; on failure keymap is nullopt, and the partly filled table is
// dropped. The views need to live only as long as the call, because the lines are copied into the
// result.
KeymapResult MakeKeymap(std::string_view alphabet, const std::vector<std::string_view>& keys) {
  Keymap out;
  // The length comes first, so that the steps below work on a line of known size. The class counts
  // can only add up for 26 + 26 + 10 + 1 + 26 = 89 characters.
  if (alphabet.size() != kAlphabetSize) {
    return {std::nullopt, "alphabet has " + std::to_string(alphabet.size()) +
                              " characters, expected " + std::to_string(kAlphabetSize)};
  }
  // Repeats must be ruled out for the counts below to mean anything: only because the bytes are
  // distinct do 26 capitals amount to all of A to Z, and 10 digits to all of 0 to 9.
  auto apos = positions(alphabet);
  if (!apos) return {std::nullopt, "alphabet repeats a character"};
  int upper = 0, lower = 0, digits = 0, spaces = 0, punct = 0;
  // unsigned char keeps bytes from 0x80 up above every range tested here. As plain char they could
  // be negative; this way they reach the last branch, like control characters, and are named with
  // their true value.
  for (unsigned char b : alphabet) {
    if (b >= 'A' && b <= 'Z') {
      ++upper;
    } else if (b >= 'a' && b <= 'z') {
      ++lower;
    } else if (b >= '0' && b <= '9') {
      ++digits;
    } else if (b == ' ') {
      ++spaces;
    } else if (is_punctuation(b)) {
      ++punct;
    } else {
      return {std::nullopt, "alphabet holds " + byte_text(b) +
                                ", which is neither a letter, a digit, the space nor punctuation"};
    }
  }
  // These counts fix the letters, the digits and the space, but not the punctuation: 26 of the 32
  // marks leave six out, and a file may choose which six. That is why "=" needs a check of its own
  // afterwards.
  if (upper != 26 || lower != 26 || digits != 10 || spaces != 1 || punct != 26) {
    return {std::nullopt,
            "alphabet must hold the 26 capital letters, the 26 small letters, the 10 digits, "
            "the space and 26 punctuation marks"};
  }
  // Every identity is a user name, "==" and a number: without "=" (the digits
  // are all there by the count above) no login could be enciphered.
  if (alphabet.find('=') == std::string_view::npos) {
    return {std::nullopt,
            "alphabet lacks \"=\", which joins the user name and the number of every identity"};
  }
  // A copy, since the view points into text the caller may drop: in LoadKeymap the file's text is
  // gone on return, while the table lives on.
  out.alphabet = std::string(alphabet);
  out.alphabet_pos = *apos;

  // Neither a short nor a long list is taken, so in a finished table any index from 0 to kKeyCount
  // - 1 is valid in both keys and key_pos.
  if (keys.size() != kKeyCount) {
    return {std::nullopt, "found " + std::to_string(keys.size()) + " keys, expected " +
                              std::to_string(kKeyCount)};
  }
  out.keys.reserve(kKeyCount);
  out.key_pos.reserve(kKeyCount);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string_view key = keys[k];
    const std::string where = "key " + std::to_string(k);
    // A key as long as the alphabet gives each position in one a partner in the other.
    if (key.size() != kAlphabetSize) {
      return {std::nullopt, where + " has " + std::to_string(key.size()) +
                                " characters, expected " + std::to_string(kAlphabetSize)};
    }
    // The bytes are checked before repeats, so a key with a stray character is reported for that
    // character. They are not compared with the alphabet: any printable character but "|" passes,
    // and key_pos, being built from the key itself, still matches it.
    for (unsigned char b : key) {
      if (b == '|') return {std::nullopt, where + " holds the separator \"|\""};
      // Cipher texts travel inside the token's JSON claims: printable ASCII
      // only, so every byte comes back exactly as it went in.
      if (b < 0x20 || b >= 0x7F) {
        return {std::nullopt, where + " holds " + byte_text(b) + ", not a printable character"};
      }
    }
    auto kpos = positions(key);
    if (!kpos) return {std::nullopt, where + " repeats a character"};
    // Both vectors grow in the same step, which keeps keys[k] and key_pos[k] about the same key.
    // Any new check that can fail belongs above, before either is touched.
    out.keys.emplace_back(key);
    out.key_pos.push_back(*kpos);
  }
  return {std::move(out), {}};
}

// Expects the alphabet on the first line and one key on each line after it. This only cuts the
// text into lines; the rules are left to MakeKeymap. A blank line between keys stays in the list
// and is refused there, by the number of keys or by its length of 0.
KeymapResult ParseKeymap(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed counts too. With one, pos becomes text.size() and the loop
    // ends, so no empty line is added: "a\nb" and "a\nb\n" both give "a" and "b".
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Drops one carriage return, so files with CRLF line ends work. Nothing else may be trimmed:
    // the space is part of the alphabet and can stand at either end of a key, as it does at the
    // end of some built-in ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  // Blank lines at the end of the file are not keys.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Must stay ahead of front() and erase(), which need at least one line. A file of nothing but
  // line ends is caught here too.
  if (lines.empty()) return {std::nullopt, "file is empty"};
  // This view points into the text, not into the vector, so it stays good when its entry is erased
  // on the next line.
  const std::string_view alphabet = lines.front();
  lines.erase(lines.begin());
  return MakeKeymap(alphabet, lines);
}

// The first call builds the table, and threads that arrive meanwhile wait for it; later calls only
// hand out the same reference, which needs no lock because the table is const. The environment is
// not consulted, so code that must follow the operator's key file has to use the result of
// LoadKeymap.
const Keymap& BuiltinKeymap() {
  static const Keymap table = [] {
    auto built = builtin();
    // The next line dereferences the optional, so control must not come back from this call.
    if (!built.keymap) base::abort_request("the built-in key table: " + built.error);
    return std::move(*built.keymap);
  }();
  return table;
}

// Reads the environment and the file anew each time and stores nothing, so the caller has to keep
// the result and test keymap before using it.
KeymapResult LoadKeymap() {
  const std::string path = base::env("VEXO4D_KEYMAP_FILE");
  // Only an empty path leads to the built-in table. A named file that cannot be read or breaks a
  // rule gives an error with no fallback, so the program is not quietly handed other keys than the
  // operator asked for.
  if (path.empty()) return builtin();
  const auto text = base::read_file(path);
  if (!text) return {std::nullopt, "VEXO4D_KEYMAP_FILE: cannot read " + path};
  auto parsed = ParseKeymap(*text);
  // MakeKeymap and ParseKeymap say what is wrong, and this adds where. With the path keys.txt a
  // message would read "VEXO4D_KEYMAP_FILE keys.txt: key 3 repeats a character".
  if (!parsed.keymap) parsed.error = "VEXO4D_KEYMAP_FILE " + path + ": " + parsed.error;
  return parsed;
}

}  // namespace configs
